#!/usr/bin/python3
"""Memory of streamed bodies: a 1 GiB upload read from a file and a 1 GiB download written
into one, through one client against nginx (bench/nginx.sh's "/upload/stream" and
"/body/1g"). Each runs in a child process of its own, which prints its peak resident size
(VmHWM) before and after the transfer, and the throughput; the peak must not grow with the
body.

    TAV_LIBRARY=build/plain/libtav.so.0 /usr/bin/python3 python/bench/streaming.py [MiB]"""
import io
import subprocess
import sys
import time

from servers import nginx, rss_kib

import tav


class Zeros(io.RawIOBase):
    """A seekable file of ``size`` zero bytes that holds none of them."""

    def __init__(self, size: int) -> None:
        super().__init__()
        self._size = size
        self._position = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._position = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._size}[whence] + offset
        return self._position

    def tell(self) -> int:
        return self._position

    def readinto(self, buffer) -> int:  # type: ignore[no-untyped-def]
        count = max(0, min(len(buffer), self._size - self._position))
        buffer[:count] = bytes(count)
        self._position += count
        return count


class Discard(io.RawIOBase):
    """A file that counts what is written into it and keeps nothing."""

    def __init__(self) -> None:
        super().__init__()
        self.count = 0

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:  # type: ignore[no-untyped-def]
        self.count += len(data)
        return len(data)


def child(direction: str, socket: str, mib: int) -> None:
    tav.set_ipc_path(socket)
    with tav.Client.connect_sso() as client:
        client.request("GET", "/small").raise_for_status()  # everything loaded before the first figure
        before = rss_kib("VmHWM")
        start = time.monotonic()
        if direction == "upload":
            client.request("POST", "/upload/stream", body=Zeros(mib << 20)).raise_for_status()
            moved = mib << 20
        else:
            sink = Discard()
            client.download("GET", "/body/1g", sink).raise_for_status()
            moved = sink.count
        seconds = time.monotonic() - start
        print("| streamed %s of %d MiB | peak RSS %.1f MiB before, %.1f MiB after | %.0f MiB/s |"
              % (direction, moved >> 20, before / 1024, rss_kib("VmHWM") / 1024, (moved >> 20) / seconds))


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    with nginx() as socket:
        for direction in ("upload", "download"):
            subprocess.run([sys.executable, __file__, "--child", direction, socket, str(mib)], check=True)


if __name__ == "__main__":
    main()
