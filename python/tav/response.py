"""tav.Response: an HTTP reply, read out of the library's response at once, and its headers."""
import ctypes
import json
import threading
from email.message import Message
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union, overload

from ._calls import call, callback_entry, read_string
from ._library import BODY_CALLBACK, HEADER_CALLBACK, lib
from .errors import BadResponse, HTTPStatusError

Pair = Tuple[str, str]


class Headers:
    """The header lines of a reply, in the order received: iterating, indexing with an int
    and len() see the ``(name, value)`` pairs, while a name reads them as a case-insensitive
    mapping. ``headers["content-type"]`` is the value of that header (the values of a
    repeated one joined with ", "; KeyError when there is none), ``get(name, default)``
    the same without the KeyError, ``get_all(name)`` the list of every value."""

    __slots__ = ("_pairs",)

    def __init__(self, pairs: Iterable[Pair] = ()) -> None:
        self._pairs: List[Pair] = [(str(name), str(value)) for name, value in pairs]

    @overload
    def __getitem__(self, key: str) -> str:
        ...

    @overload
    def __getitem__(self, key: int) -> Pair:
        ...

    @overload
    def __getitem__(self, key: slice) -> List[Pair]:
        ...

    def __getitem__(self, key: Union[str, int, slice]) -> Union[str, Pair, List[Pair]]:
        if isinstance(key, str):
            values = self.get_all(key)
            if not values:
                raise KeyError(key)
            return ", ".join(values)
        return self._pairs[key]

    def get(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The value of the header ``name`` (any case), as headers[name]; ``default`` when
        there is none."""
        values = self.get_all(name)
        return ", ".join(values) if values else default

    def get_all(self, name: str) -> List[str]:
        """Every value of the header ``name`` (any case), in order; [] when there is none."""
        wanted = name.lower()
        return [value for key, value in self._pairs if key.lower() == wanted]

    def keys(self) -> List[str]:
        """The names, each once, in the order of their first line."""
        seen: Dict[str, str] = {}
        for name, _ in self._pairs:
            seen.setdefault(name.lower(), name)
        return list(seen.values())

    def items(self) -> List[Pair]:
        """The ``(name, value)`` pairs in order."""
        return list(self._pairs)

    def __contains__(self, item: object) -> bool:
        if isinstance(item, str):
            return bool(self.get_all(item))
        return item in self._pairs

    def __iter__(self) -> Iterator[Pair]:
        return iter(self._pairs)

    def __len__(self) -> int:
        return len(self._pairs)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Headers):
            return self._pairs == other._pairs
        if isinstance(other, (list, tuple)):
            return self._pairs == [tuple(pair) for pair in other]
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return "Headers(%r)" % (self._pairs,)


def _code_of_status(status: int) -> int:
    # As the library judges a failed reply.
    if status >= 500:
        return 15
    if status in (401, 403):
        return 5
    return 16


class Response:
    """An HTTP reply: ``status`` (int, also ``status_code``), ``reason`` (the reason phrase),
    ``headers`` (tav.Headers: the pairs in order, and a case-insensitive mapping) and
    ``body`` (bytes; empty after Client.download() of a 2xx reply). ``method`` and ``path``
    are the request's."""

    __slots__ = ("status", "reason", "headers", "body", "method", "path")

    def __init__(self, status: int, reason: str, headers: Iterable[Pair], body: bytes, method: str = "",
                 path: str = "") -> None:
        self.status: int = status
        self.reason: str = reason
        self.headers: Headers = headers if isinstance(headers, Headers) else Headers(headers)
        self.body: bytes = body
        self.method: str = method
        self.path: str = path

    @property
    def status_code(self) -> int:
        """The status, as requests and httpx name it."""
        return self.status

    @property
    def ok(self) -> bool:
        """True for a status below 400."""
        return self.status < 400

    def raise_for_status(self) -> "Response":
        """Raises tav.HTTPStatusError, which carries this response, for a status of 400 or
        more; returns the response otherwise."""
        if self.status >= 400:
            what = ("%d %s" % (self.status, self.reason)).strip()
            if self.method or self.path:
                what += " for %s %s" % (self.method, self.path)
            raise HTTPStatusError(what, response=self, code=_code_of_status(self.status), http_status=self.status)
        return self

    def header(self, name: str, default: str = "") -> str:
        """The value of the first header called ``name`` (any case), else ``default``."""
        values = self.headers.get_all(name)
        return values[0] if values else default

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
class _Sink(threading.local):
    headers: List[Pair] = []
    body: bytes = b""
    error: Optional[BaseException] = None


_sink = _Sink()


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


def read_response(pointer: Any, method: str = "", path: str = "") -> Response:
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
        return Response(status.value, reason, Headers(_sink.headers), _sink.body, method, path)
    finally:
        _sink.headers, _sink.body, _sink.error = [], b"", None
