"""C callbacks made from Python callables, and the place that keeps them alive."""
import threading
from typing import Any, Callable, List, Optional

from ._calls import callback_entry, error_of_library_record, run_callback
from ._library import RETRY_CALLBACK
from .errors import Error

RetryDecision = Callable[[Error, int], bool]

_kept_lock = threading.Lock()
_kept: List[Any] = []


def keep_forever(callback: Any) -> Any:
    """Keeps a callback that process-wide settings hand to the library. A replaced one is
    kept too: a call on another thread may still be inside it, and settings are set rarely."""
    with _kept_lock:
        _kept.append(callback)
    return callback


def retry_callback(decide: Optional[RetryDecision]) -> Any:
    """The tav_retry_callback_t of ``decide(error, elapsed_ms) -> bool``, or NULL. An
    exception raised by ``decide`` means "do not retry"."""
    if decide is None:
        return RETRY_CALLBACK(0)  # NULL
    if not callable(decide):
        raise TypeError("decide must be callable, not %s" % type(decide).__name__)
    check = decide

    @callback_entry
    def ask(record: int, elapsed_ms: int, _user_data: Any) -> int:
        return 1 if run_callback(lambda: bool(check(error_of_library_record(record), elapsed_ms)), False) else 0

    return RETRY_CALLBACK(ask)
