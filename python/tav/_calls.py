"""How the binding calls the library: error records become exceptions, strings are sized,
arguments are checked, and exceptions raised in Python callbacks are kept away from the
library's C frames and raised again from the call that was running."""
import ctypes
import logging
import os
import sys
import threading
from typing import Any, Callable, Optional, Union

from ._library import ErrorRecord, lib
from .errors import ERROR_CLASSES, Error, InvalidArgument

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


def _text_of(data: Optional[bytes]) -> Optional[str]:
    return None if data is None else data.decode("utf-8", "replace")


def error_from_record(record: ErrorRecord) -> Error:
    """Builds the exception of an error record (the record is not freed)."""
    cls = ERROR_CLASSES.get(record.code, Error)
    return cls(_text_of(record.message) or "", code=record.code, http_status=record.http_status,
               domain=_text_of(record.domain), server_code=_text_of(record.server_code),
               debug_message=_text_of(record.debug_message))


def take_error(record: Any) -> Optional[Error]:
    """Turns a returned tav_error_t* into an exception (None for NULL) and frees the record."""
    if not record:
        return None
    try:
        return error_from_record(record.contents)
    finally:
        lib.tav_error_free(record)


def call(function: Any, *arguments: Any) -> None:
    """Calls an export and raises its error record, or what a callback raised meanwhile."""
    if _thread.callback:
        # The library may hold a lock or a request slot of the call that runs the callback.
        raise InvalidArgument("libtav may not be called from within one of its callbacks")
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
