"""How the binding calls the library: error records become exceptions, strings are sized,
arguments are checked, and exceptions raised in Python callbacks are kept away from the
library's C frames and raised again from the call that was running."""
import ctypes
import logging
import os
import sys
import threading
from typing import Any, Callable, Literal, Optional, Tuple, Type, Union, overload

from . import _interrupt
from ._library import QUICK, SHORT, ErrorRecord, OwnedError, lib
from .errors import ERROR_CLASSES, Error, InvalidArgument, Timeout

_logger = logging.getLogger("tav")


class _ThreadState(threading.local):
    """Per thread: whether a library call runs, how deep callbacks run, and the first
    exception a callback raised during the running call. The library runs every callback on
    the thread of the call that invokes it."""
    running = False
    callback = 0
    pending: Optional[BaseException] = None


_thread = _ThreadState()

_UINT_MAX = 0xFFFFFFFF
_RUN_UNWATCHED = QUICK | SHORT


def _text_of(data: Optional[bytes]) -> Optional[str]:
    return None if data is None else data.decode("utf-8", "replace")


def error_from_record(record: ErrorRecord, timed_out: bool = False) -> Error:
    """Builds the exception of an error record (the record is not freed); ``timed_out``
    is what tav_error_timed_out() says of it."""
    cls: Type[Error] = ERROR_CLASSES.get(record.code, Error)
    if timed_out and record.code == Timeout.default_code:
        cls = Timeout
    return cls(_text_of(record.message) or "", code=record.code, http_status=record.http_status,
               domain=_text_of(record.domain), server_code=_text_of(record.server_code),
               debug_message=_text_of(record.debug_message))


def error_of_library_record(address: int) -> Error:
    """The exception of a tav_error_t* the library made (not freed)."""
    return error_from_record(ErrorRecord.from_address(address), bool(lib.tav_error_timed_out(address)))


def take_error(record: OwnedError) -> Optional[Error]:
    """Turns a returned tav_error_t* into an exception (None for NULL) and frees the record."""
    address = record.value
    if not address:
        return None
    record.value = None  # taken
    try:
        return error_of_library_record(address)
    finally:
        lib.tav_error_free(address)


def raise_record(record: Any) -> None:
    """Raises the exception of a returned tav_error_t*, if it is not NULL."""
    error = take_error(record)
    if error is not None:
        raise error


def call(function: Any, *arguments: Any) -> None:
    """Calls an export and raises its error record, or what a callback raised meanwhile. On
    the main thread a call that may block runs so that Ctrl-C ends it (_interrupt.py)."""
    if _thread.callback:
        # The library may hold a lock or a request slot of the call that runs the callback.
        raise InvalidArgument("libtav may not be called from within one of its callbacks")
    if _interrupt.on_main_thread() and function.__name__ not in _RUN_UNWATCHED:
        _interrupt.run_watched(_call_here, function, arguments)
    else:
        _call_here(function, arguments)


def _call_here(function: Any, arguments: Tuple[Any, ...]) -> None:
    _thread.running = True
    try:
        record = function(*arguments)
    finally:
        _thread.running = False
        pending = _thread.pending
        _thread.pending = None
    error = take_error(record)
    if pending is not None:
        raise pending
    if error is not None:
        raise error


def _keep(exception: BaseException) -> None:
    if _thread.running and _thread.pending is None:
        _thread.pending = exception
    else:
        _logger.error("exception in a libtav callback", exc_info=exception)


def callback_entry(function: Callable[..., Any]) -> Callable[..., Any]:
    """Marks a function that ctypes calls from the library. An exception raised before its
    own handler can run (a signal handler's, at the function's first instruction) is then
    taken by the hook below instead of being only printed."""
    function.__tav_callback__ = True  # type: ignore[attr-defined]
    return function


_previous_unraisable_hook = sys.unraisablehook


def _unraisable(unraisable: Any) -> None:
    # ctypes reports an exception that left a callback through sys.unraisablehook, on the
    # thread of the call; it is kept for that call like any other.
    if getattr(unraisable.object, "__tav_callback__", False) and unraisable.exc_value is not None:
        _keep(unraisable.exc_value)
    else:
        _previous_unraisable_hook(unraisable)


sys.unraisablehook = _unraisable


def pending() -> bool:
    """True when a callback of the running call raised: the call should end."""
    return _thread.pending is not None


def run_callback(function: Callable[..., Any], failed: Any, *arguments: Any) -> Any:
    """Runs a Python callback for the library. Whatever it raises is kept to be raised from
    the running call (or logged when no call of the binding runs), and ``failed`` is
    returned in its place, so that no exception reaches a C frame."""
    _thread.callback += 1
    try:
        return function(*arguments)
    except BaseException as exception:  # KeyboardInterrupt too: it must not cross C frames
        _keep(exception)
        return failed
    finally:
        _thread.callback -= 1


def read_string(function: Any, *arguments: Any, size: int = 1024, terminated: bool = True) -> str:
    """Calls a string-out export with a buffer large enough for the result: when the first
    buffer is too small, again with the size the library reported. ``terminated`` False is
    for the key-pair texts, whose reported size is the text length without a NUL."""
    required = ctypes.c_uint(0)
    for _ in range(8):  # a value that keeps growing between two calls is given up on
        buffer = ctypes.create_string_buffer(size)
        try:
            call(function, *arguments, buffer, size, ctypes.byref(required))
        except Error as error:
            if error.code != 11:
                raise
            size = max(required.value, size + 1)
            continue
        data = buffer.raw[:required.value] if not terminated else buffer.value
        return data.decode("utf-8", "surrogateescape")
    raise Error("the value kept growing while it was read", code=11)


@overload
def text(value: Any, name: str) -> bytes:
    ...


@overload
def text(value: Any, name: str, *, optional: Literal[False]) -> bytes:
    ...


@overload
def text(value: Any, name: str, *, optional: bool) -> Optional[bytes]:
    ...


def text(value: Any, name: str, *, optional: bool = False) -> Optional[bytes]:
    """A text argument as the NUL-terminated bytes the library takes. None where the library
    would answer code 1 is a TypeError, before the call."""
    if value is None:
        if optional:
            return None
        raise TypeError("%s must be a str, not None" % name)
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    elif isinstance(value, os.PathLike):
        data = os.fsencode(value)
    else:
        raise TypeError("%s must be a str, not %s" % (name, type(value).__name__))
    if b"\0" in data:
        raise InvalidArgument("%s must not contain a NUL character" % name)
    return data


def data(value: Union[bytes, bytearray, memoryview, str], name: str) -> bytes:
    """Bytes of a body-like argument (str is sent as UTF-8); NUL bytes are allowed."""
    if isinstance(value, str):
        result = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        result = bytes(value)
    else:
        raise TypeError("%s must be bytes or str, not %s" % (name, type(value).__name__))
    if len(result) > _UINT_MAX:
        raise InvalidArgument("%s is larger than 4 GiB" % name)
    return result


def unsigned(value: Any, name: str, maximum: int = _UINT_MAX) -> int:
    """An integer argument within 0..maximum; the library's types would silently cut it."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not 0 <= value <= maximum:
        raise InvalidArgument("%s must be between 0 and %d, not %d" % (name, maximum, value))
    return value
