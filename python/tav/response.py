"""tav.Response: an HTTP reply, read out of the library's response at once."""
import ctypes
import json
import threading
from email.message import Message
from typing import Any, List, Tuple

from ._calls import call, callback_entry, read_string
from ._library import BODY_CALLBACK, HEADER_CALLBACK, lib
from .errors import BadResponse


class Response:
    """An HTTP reply: ``status`` (int), ``reason`` (the reason phrase), ``headers`` (a list
    of ``(name, value)`` pairs in the order received) and ``body`` (bytes)."""

    __slots__ = ("status", "reason", "headers", "body")

    def __init__(self, status: int, reason: str, headers: List[Tuple[str, str]], body: bytes) -> None:
        self.status: int = status
        self.reason: str = reason
        self.headers: List[Tuple[str, str]] = headers
        self.body: bytes = body

    def header(self, name: str, default: str = "") -> str:
        """The value of the first header called ``name`` (any case), else ``default``."""
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return default

    @property
    def text(self) -> str:
        """The body decoded by the charset of Content-Type, else as UTF-8 with replacement."""
        message = Message()
        message["Content-Type"] = self.header("Content-Type", "text/plain")
        charset = message.get_content_charset() or "utf-8"
        try:
            return self.body.decode(charset, "replace")
        except LookupError:  # a charset Python does not know
            return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        """The body parsed as JSON (json.JSONDecodeError when it is not)."""
        return json.loads(self.text)

    def __repr__(self) -> str:
        return "<tav.Response %d %s, %d bytes>" % (self.status, self.reason, len(self.body))


# One pair of C callbacks for every response: a closure per response would cost more than
# the reading. The library calls them on the reading thread, which keeps its sink here.
_sink = threading.local()


@callback_entry
def _take_header(name: bytes, value: bytes, _user_data: Any) -> None:
    try:
        _sink.headers.append((name.decode("latin-1"), value.decode("latin-1")))
    except BaseException as error:  # nothing may cross the C frames: raised after the call
        _sink.error = error


@callback_entry
def _take_body(body: Any, length: int, _user_data: Any) -> None:
    try:
        _sink.body = ctypes.string_at(body, length) if length else b""
    except BaseException as error:
        _sink.error = error


_header_callback = HEADER_CALLBACK(_take_header)
_body_callback = BODY_CALLBACK(_take_body)


def read_response(pointer: Any) -> Response:
    """Copies a tav_http_response_t into a Response (the caller frees the handle)."""
    status = ctypes.c_int(0)
    call(lib.tav_http_response_get_status_code, pointer, ctypes.byref(status))
    try:
        reason = read_string(lib.tav_http_response_get_status_line, pointer, size=256)
    except BadResponse:  # "status line is empty"
        reason = ""
    _sink.headers, _sink.body, _sink.error = [], b"", None
    try:
        call(lib.tav_http_response_enum_headers, pointer, _header_callback, None)
        call(lib.tav_http_response_get_body, pointer, _body_callback, None)
        if _sink.error is not None:
            raise _sink.error
        return Response(status.value, reason, _sink.headers, _sink.body)
    finally:
        _sink.headers, _sink.body, _sink.error = None, b"", None
