#!/usr/bin/python3
"""Throughput of requests through one tav.Client from 1 and from 8 Python threads, against
nginx (which answers at once and in parallel) and against the Python stand-in. The ratio
shows that blocking calls release the GIL.

    TAV_LIBRARY=build/plain/libtav.so.0 /usr/bin/python3 python/bench/threads.py [seconds]"""
import os
import sys
import threading
import time

from servers import nginx

import tav
from standins import AgentSim


def throughput(client: "tav.Client", path: str, threads: int, seconds: float) -> float:
    """Requests per second of ``threads`` threads, each sending requests for ``seconds``."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)

    def work(index: int) -> None:
        start.wait()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.request("GET", path)
            counts[index] += 1

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.monotonic()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.monotonic() - began)


def measure(server: str, path: str, seconds: float) -> None:
    with tav.Client.connect_sso() as client:
        throughput(client, path, 8, 0.5)  # warm: connections and handles
        one = throughput(client, path, 1, seconds)
        eight = throughput(client, path, 8, seconds)
    print("| %s | %.0f/s | %.0f/s | %.2f |" % (server, one, eight, eight / one))


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    print("cores %d, load average %s" % (os.cpu_count() or 0, " ".join("%.1f" % l for l in os.getloadavg())))
    print("| server | 1 thread | 8 threads | ratio |")
    print("|---|---|---|---|")
    with nginx() as socket_path:
        tav.set_ipc_path(socket_path)
        os.environ["VELNOR_REUSE_UNIX_SOCKETS"] = "1"
        measure("nginx, loopback", "/small", seconds)
    sim = AgentSim()
    try:
        tav.set_ipc_path(sim.socket_path)
        sim.script("/fast", body="{}")
        measure("Python stand-in, loopback", "/fast", seconds)
        # A server that takes its time: the threads overlap their waits.
        sim.script("/delayed", body="{}", delay_ms=10)
        measure("Python stand-in answering after 10 ms", "/delayed", seconds)
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
