#!/usr/bin/python3
"""Memory of long runs: 100,000 requests through one client (against nginx) and 10,000
error records (a configuration key that is missing, and a reply the service refuses,
through the Python stand-in). Prints the RSS and the memory tracemalloc traces after a
warm-up and at the end of each run; both must stay flat.

    TAV_LIBRARY=build/plain/libtav.so.0 /usr/bin/python3 python/bench/leaks.py [requests] [errors]"""
import gc
import logging
import os
import sys
import tempfile
import tracemalloc
from typing import Callable

from servers import nginx, rss_kib

import tav
from standins import AgentSim

WARM_UP = 10000  # the allocators settle within the first few thousand calls


def run(what: str, count: int, step: Callable[[int], None]) -> None:
    """Runs ``count`` steps twice after the warm-up: a leak grows in both rounds alike, the
    allocators' settling only in the first."""
    for i in range(WARM_UP):
        step(i)
    gc.collect()
    tracemalloc.start()
    traced_before, rss_before = tracemalloc.get_traced_memory()[0], rss_kib()
    rss_rounds = []
    for _ in range(2):
        for i in range(count):
            step(i)
        gc.collect()
        rss_rounds.append(rss_kib())
    traced_after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print("| %s | %d + %d | %d KiB -> %d KiB -> %d KiB (%+d, %+d KiB) | %d B -> %d B (%+d B) |"
          % (what, count, count, rss_before, rss_rounds[0], rss_rounds[1], rss_rounds[0] - rss_before,
             rss_rounds[1] - rss_rounds[0], traced_before, traced_after, traced_after - traced_before))


def expect_error(call: Callable[[], object], kind: type) -> None:
    try:
        call()
    except kind:
        return
    raise AssertionError("no %s" % kind.__name__)


def main() -> None:
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    errors = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    logging.getLogger("tav").addHandler(logging.NullHandler())
    tav.log_to_python(logging.CRITICAL)  # the error lines go to a logger that drops them
    print("| run | calls | RSS after warm-up -> round 1 -> round 2 | traced by tracemalloc |")
    print("|---|---|---|---|")
    with nginx() as socket_path:
        tav.set_ipc_path(socket_path)
        os.environ["VELNOR_REUSE_UNIX_SOCKETS"] = "1"
        with tav.Client.connect_sso() as client:
            run("requests (nginx)", requests,
                lambda i: client.request("POST", "/upload", headers={"X-N": str(i)}, body=b"x" * 100).body)
    with tempfile.TemporaryDirectory() as home:
        tav.set_home(home)
        run("error records: missing configuration key", errors,
            lambda i: expect_error(lambda: tav.config.get("velnor/none/%d" % (i % 100)), KeyError))
    sim = AgentSim()
    try:
        tav.set_ipc_path(sim.socket_path)
        sim.script("/api/agent/v1/id", status=400, domain="AGENT_CORE", code="BAD_REQUEST", debug_msg="refused")
        with tav.Client.connect_sso() as client:
            run("error records: refused by the service", errors,
                lambda i: expect_error(lambda: client.server_id, tav.ClientRequestError))
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
