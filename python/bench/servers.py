"""Servers for the binding's benchmarks: Debian's nginx with canned replies (bench/nginx.sh,
which answers at once and in parallel) and the Python stand-in of the service."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
from typing import Iterator
from contextlib import contextmanager

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE_DIR, "python"), os.path.join(SOURCE_DIR, "python", "tests")]


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextmanager
def nginx() -> Iterator[str]:
    """Starts nginx; yields the path of its UNIX socket, which answers the status, client
    and token requests of a connect and "/small" with a short JSON body."""
    if not os.path.exists("/usr/sbin/nginx"):
        raise SystemExit("needs nginx: TAV_WITH_BENCH=1 ./scripts/setup.sh")
    work = tempfile.mkdtemp(prefix="tav-pybench-")
    script = os.path.join(SOURCE_DIR, "bench", "nginx.sh")
    subprocess.run([script, "start", work, str(_free_port()), str(_free_port())], check=True)
    try:
        yield os.path.join(work, "nginx.sock")
    finally:
        subprocess.run([script, "stop", work], check=False)
        shutil.rmtree(work, ignore_errors=True)


def rss_kib(field: str = "VmRSS") -> int:
    """The resident set size of this process (VmHWM: its peak so far)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)
