"""tav.Response: an HTTP reply, read out of the library's response at once."""
import ctypes
import json
from email.message import Message
from typing import Any, List, Tuple

from ._calls import call, read_string, run_callback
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


def read_response(pointer: Any) -> Response:
    """Copies a tav_http_response_t into a Response (the caller frees the handle)."""
    status = ctypes.c_int(0)
    call(lib.tav_http_response_get_status_code, pointer, ctypes.byref(status))
    try:
        reason = read_string(lib.tav_http_response_get_status_line, pointer, size=256)
    except BadResponse:  # "status line is empty"
        reason = ""
    headers: List[Tuple[str, str]] = []

    def header(name: bytes, value: bytes, _user_data: Any) -> None:
        headers.append((name.decode("latin-1"), value.decode("latin-1")))

    chunks: List[bytes] = []

    def body(data: Any, length: int, _user_data: Any) -> None:
        chunks.append(ctypes.string_at(data, length) if length else b"")

    call(lib.tav_http_response_enum_headers, pointer,
         HEADER_CALLBACK(lambda *arguments: run_callback(header, None, *arguments)), None)
    call(lib.tav_http_response_get_body, pointer,
         BODY_CALLBACK(lambda *arguments: run_callback(body, None, *arguments)), None)
    return Response(status.value, reason, headers, b"".join(chunks))
