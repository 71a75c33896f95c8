"""Bodies streamed piece by piece: a request body read from a binary file or an iterable of
bytes (libtav's body source), and a 2xx reply's body written into a binary file (its
response sink). Either costs the memory of one piece, whatever the body's size.

The library reads the source again from its start for every attempt (a retry, a
reconnection, the attempt after a token refresh): a seekable file is read again from where
it stood when the request began; an iterable, or a file that cannot seek, can be read once,
so a second attempt fails with tav.InvalidArgument. The sink is told when an attempt begins:
a seekable file is then cut back to where it stood, while one that cannot seek fails the
same way once something was written."""
import ctypes
import io
import os
import stat
from typing import Any, Iterable, Iterator, Optional

from ._calls import callback_entry, run_callback
from ._library import BODY_SOURCE_CALLBACK, RESPONSE_SINK_CALLBACK
from .errors import InvalidArgument


def is_stream(body: Any) -> bool:
    """True for a body to stream: a file object or an iterable other than bytes and str."""
    if isinstance(body, (bytes, bytearray, memoryview, str)):
        return False
    return hasattr(body, "read") or hasattr(body, "__iter__")


def _seekable(file: Any) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, ValueError, OSError):
        return False


def _view(address: int, size: int) -> memoryview:
    return memoryview((ctypes.c_char * size).from_address(address)).cast("B")


class BodySource:
    """The request body of one call, from a file or an iterable. ``length`` is what the
    request announces: the bytes left in a seekable file, else -1 (sent chunked)."""

    def __init__(self, body: Any) -> None:
        self._file: Any = None
        self._chunks: Optional[Iterator[Any]] = None
        self._iterable: Optional[Iterable[Any]] = None
        self._pending = memoryview(b"")
        self._start = 0
        self._offset = 0  # the next byte of the body the source would give
        self.length = -1
        if hasattr(body, "read"):
            self._file = body
            if _seekable(body):
                self._start = body.tell()
                self.length = max(self._size_of(body) - self._start, 0)
        else:
            self._iterable = body
        self.callback = BODY_SOURCE_CALLBACK(self._callback)

    @staticmethod
    def _size_of(file: Any) -> int:
        try:
            info = os.fstat(file.fileno())
            if stat.S_ISREG(info.st_mode):
                return info.st_size
        except (AttributeError, OSError, io.UnsupportedOperation):
            pass
        here = file.tell()
        end = file.seek(0, io.SEEK_END)
        file.seek(here)
        return int(end)

    @callback_entry
    def _callback(self, _user_data: Any, offset: int, buffer: Any, size: int) -> int:
        return int(run_callback(self._fill, -1, offset, buffer, size))

    def _fill(self, offset: int, buffer: int, size: int) -> int:
        if offset != self._offset:
            self._rewind(offset)
        if size == 0:
            return 0
        target = _view(buffer, size)
        if self._file is not None:
            got = self._read_file(target)
        else:
            got = self._read_chunks(target)
        self._offset += got
        return got

    def _rewind(self, offset: int) -> None:
        if self._file is not None and self.length >= 0:
            self._file.seek(self._start + offset)
            self._offset = offset
            return
        if offset == 0 and self._offset == 0:
            return
        raise InvalidArgument("the request body must be sent again (another attempt), but %s can be read only "
                              "once: pass bytes or a seekable file" % ("an iterable" if self._file is None
                                                                       else "a file that cannot seek"))

    def _read_file(self, target: memoryview) -> int:
        readinto = getattr(self._file, "readinto", None)
        if readinto is not None:
            got = readinto(target)
            if got is None:  # a non-blocking file without data: none is an end here
                raise InvalidArgument("the request body file gave no data (a non-blocking file?)")
            return int(got)
        data = self._file.read(len(target))
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("body must be a binary file, not one that reads %s" % type(data).__name__)
        target[:len(data)] = data
        return len(data)

    def _read_chunks(self, target: memoryview) -> int:
        if self._chunks is None:
            assert self._iterable is not None
            self._chunks = iter(self._iterable)
        while not self._pending:
            chunk = next(self._chunks, None)
            if chunk is None:
                return 0
            if not isinstance(chunk, (bytes, bytearray, memoryview)):
                raise TypeError("body must give bytes, not %s" % type(chunk).__name__)
            self._pending = memoryview(chunk).cast("B")
        count = min(len(target), len(self._pending))
        target[:count] = self._pending[:count]
        self._pending = self._pending[count:]
        return count


class FileSink:
    """Writes a 2xx reply's body into a binary file as it arrives."""

    def __init__(self, file: Any) -> None:
        if not hasattr(file, "write"):
            raise TypeError("file must be a binary file object, not %s" % type(file).__name__)
        if isinstance(file, io.TextIOBase):
            raise TypeError("file must be opened in binary mode")
        self._file = file
        self._seekable = _seekable(file)
        self._start = file.tell() if self._seekable else 0
        self._written = 0
        self.callback = RESPONSE_SINK_CALLBACK(self._callback)

    @callback_entry
    def _callback(self, _user_data: Any, offset: int, data: Optional[int], size: int) -> int:
        return int(run_callback(self._take, 1, offset, data, size))

    def _take(self, _offset: int, data: Optional[int], size: int) -> int:
        if data is None:  # an attempt begins: what an earlier one wrote goes
            self._start_over()
            return 0
        piece = _view(data, size)
        while piece:
            written = self._file.write(piece)
            if written is None or written >= len(piece):
                break
            piece = piece[written:]  # a raw file may take less than it was given
        self._written += size
        return 0

    def _start_over(self) -> None:
        if not self._written:
            return
        if not self._seekable:
            raise InvalidArgument("the reply must be written again (another attempt), but the file cannot seek")
        self._file.seek(self._start)
        self._file.truncate()
        self._written = 0
