"""Process-wide settings of the library. Like the C setters they are meant for start-up:
set them before clients are created, never while another thread calls the library."""
import logging
import os
from typing import Any, Optional, Union

from . import _callbacks
from ._calls import call, callback_entry, read_string, run_callback, text, unsigned
from ._library import LOG_CALLBACK, lib

PathText = Union[str, "os.PathLike[str]"]

_USHORT_MAX = 0xFFFF


def set_home(path: PathText) -> None:
    """Sets the service's home directory (default: $VELNOR_HOME, else "/opt/pellmar")."""
    call(lib.tav_set_home, text(path, "path"))


def home() -> str:
    """The home directory the library resolves (the setting, $VELNOR_HOME or "/opt/pellmar")."""
    return read_string(lib.tav_get_home_path)


def set_ipc_path(path: PathText) -> None:
    """Sets the path of the service's UNIX socket (default: home + "/var/run/velnor/velnor.sock");
    read when a client connects."""
    call(lib.tav_set_ipc_path, text(path, "path"))


def set_unit_name(name: str) -> None:
    """Sets the unit name sent to the service and used by the unit operations
    (VELNOR_CONNECT_UNIT_NAME, when set, takes its place in what is sent)."""
    call(lib.tav_set_unit_name, text(name, "name"))


def set_tls_verify_peer(verify: bool) -> None:
    """Turns TLS peer verification of the agent transport on (default) or off."""
    call(lib.tav_set_tls_verify_peer, 1 if verify else 0)


_max_concurrent_requests = 32  # the library's default


def set_max_concurrent_requests(count: int) -> None:
    """Sets the limit of concurrent requests per connection (default 32; 0 counts as 1),
    read when a client connects. tav.aio clients run as many calls at once by default."""
    global _max_concurrent_requests
    call(lib.tav_set_max_concurrent_requests, unsigned(count, "count", _USHORT_MAX))
    _max_concurrent_requests = max(count, 1)


def max_concurrent_requests() -> int:
    """The limit of concurrent requests set with set_max_concurrent_requests()."""
    return _max_concurrent_requests


def set_timeout(timeout_ms: int) -> None:
    """Sets the time-out of one attempt of requests that carry none (0: no limit, default)."""
    call(lib.tav_set_timeout, unsigned(timeout_ms, "timeout_ms"))


def set_retry_policy(budget_ms: int, decide: Optional[_callbacks.RetryDecision] = None) -> None:
    """Sets the global retry policy: a time budget (0: not set) and an optional
    ``decide(error, elapsed_ms) -> bool`` asked after a failed attempt that is not retried
    on its own; True asks for another attempt, and an exception it raises means "do not
    retry" and is raised from the call that was running."""
    callback = _callbacks.keep_forever(_callbacks.retry_callback(decide))
    call(lib.tav_set_retry_policy, unsigned(budget_ms, "budget_ms"), callback, None)


def set_reconnection_policy(budget_ms: int, decide: Optional[_callbacks.RetryDecision] = None) -> None:
    """Sets the global reconnection policy (default budget 15000 ms), used when a client
    connects and as the last fallback of every call; ``decide`` as for set_retry_policy()."""
    callback = _callbacks.keep_forever(_callbacks.retry_callback(decide))
    call(lib.tav_set_reconnection_policy, unsigned(budget_ms, "budget_ms"), callback, None)


def set_log_level(level: int) -> None:
    """Sets the library's log level: 0 error (default), 1 warning, 2 information, 3 debug."""
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int, not %s" % type(level).__name__)
    call(lib.tav_set_log_level, max(-1, min(level, 4)))  # the library refuses what is outside 0..3


# The library's line prefixes and the logging levels they become.
_PREFIXES = (("level=err; message=", logging.ERROR), ("level=warn; message=", logging.WARNING),
             ("level=inf; message=", logging.INFO), ("level=dbg; message=", logging.DEBUG))
_logger = logging.getLogger("tav")
# As libraries do: the application decides where the lines go.
_logger.addHandler(logging.NullHandler())


def _forward(line: bytes, _user_data: Any) -> None:
    # One record per line the library delivers, also one of several text lines.
    message = line.decode("utf-8", "replace")
    for prefix, level in _PREFIXES:
        if message.startswith(prefix):
            _logger.log(level, "%s", message[len(prefix):])
            return
    _logger.info("%s", message)


@callback_entry
def _deliver(line: bytes, user_data: Any) -> None:
    run_callback(_forward, None, line, user_data)


_log_callback = LOG_CALLBACK(_deliver)


def _send_lines_to_logging() -> None:
    # Never to standard output, which belongs to the program.
    call(lib.tav_set_log_function, _log_callback, None)


lib.when_loaded(_send_lines_to_logging)


def log_to_python(level: int = logging.INFO) -> None:
    """Sets the library's log level to match ``level`` (error, warning, info, debug) and,
    when the logging logger "tav" has no level of its own, gives it ``level``, so that a
    handler added to "tav" receives those lines. The library's lines always go to that
    logger, each at its level, one record per line (which may hold several lines of text);
    it has a NullHandler, so nothing shows until the program configures logging."""
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int, not %s" % type(level).__name__)
    library_level = 3 if level <= logging.DEBUG else 2 if level <= logging.INFO else \
        1 if level <= logging.WARNING else 0
    call(lib.tav_set_log_level, library_level)
    if _logger.level == logging.NOTSET:
        _logger.setLevel(level)
