#!/usr/bin/python3
"""parallel_requests: one client shared by several threads. Each thread sends round trips
of its own through the client; then every thread sends one request that may take long,
and the main thread ends them all with abort_all(), as a program does when it shuts down.

    python3 parallel_requests.py PATH [SLOW_PATH]

PATH and SLOW_PATH are paths at the service's location, for example /echo/hello."""
import sys
import threading
from collections import Counter

import tav

THREADS = 4
ROUNDS = 5


def run(client: tav.Client, path: str, rounds: int, abort: bool) -> Counter:
    totals: Counter = Counter()
    lock = threading.Lock()

    def work() -> None:
        for _ in range(rounds):
            try:
                client.request("GET", path)
                outcome = "replies"
            except tav.Aborted:
                outcome = "aborted"
            except tav.Error:
                outcome = "failed"
            with lock:
                totals[outcome] += 1

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    if abort:
        # An abort ends what is in flight at that moment; a request that starts just after
        # it is not affected. So a shutdown keeps aborting until every worker is out.
        while any(thread.is_alive() for thread in threads):
            client.abort_all()
            threads[0].join(0.02)
    for thread in threads:
        thread.join()
    return totals


def report(what: str, totals: Counter) -> None:
    print("%s: %d replies, %d aborted, %d failed" % (what, totals["replies"], totals["aborted"], totals["failed"]))


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print("usage: parallel_requests PATH [SLOW_PATH]", file=sys.stderr)
        return 2
    try:
        client = tav.Client.connect_sso()
    except tav.Error as error:
        print("parallel_requests: connect: code %d: %s" % (error.code, error.message), file=sys.stderr)
        return 1
    # Leaving the block closes the client, once no thread uses it any more.
    with client:
        report("round trips", run(client, sys.argv[1], ROUNDS, False))
        if len(sys.argv) == 3:
            report("slow requests", run(client, sys.argv[2], 1, True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
