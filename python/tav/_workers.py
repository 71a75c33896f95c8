"""libtav's abort handles, and the threads that run calls of tav.aio, each with a handle
bound to it, so that cancelling a task ends the call it awaits at once, wherever it blocks."""
import concurrent.futures
import ctypes
import threading
from typing import Any, Callable, Optional, TypeVar

from . import _calls
from ._library import lib

Result = TypeVar("Result")


class AbortHandle:
    """A tav_abort_t, freed when the object goes."""

    def __init__(self) -> None:
        self._free = lib.tav_abort_free
        self.pointer = ctypes.c_void_p()
        _calls.raise_record(lib.tav_abort_new(ctypes.byref(self.pointer)))

    def __del__(self) -> None:
        # A thread it is bound to keeps what it needs alive in the library.
        if self.pointer:
            self._free(self.pointer)

    def bind_this_thread(self) -> None:
        """Binds the handle to the calling thread."""
        _calls.raise_record(lib.tav_abort_bind_thread(self.pointer))

    def fire(self) -> None:
        """Ends the call of the bound thread, and its next ones until reset()."""
        _calls.raise_record(lib.tav_abort_set(self.pointer, 1))

    def reset(self) -> None:
        """Lets the bound thread's calls run again."""
        _calls.raise_record(lib.tav_abort_set(self.pointer, 0))


class _Worker(threading.local):
    abort: Optional[AbortHandle] = None


_worker = _Worker()


def bind_worker() -> None:
    """Gives the calling thread an abort handle of its own (a pool's initializer)."""
    _worker.abort = AbortHandle()
    _worker.abort.bind_this_thread()


class Slot:
    """One call handed to a worker, and the abort that ends it: that of the worker that
    runs it, known once it starts."""

    __slots__ = ("_lock", "_abort", "_ended")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._abort: Optional[AbortHandle] = None
        self._ended = False

    def run(self, function: Callable[..., Result], *arguments: Any) -> Result:
        """Runs the call on the calling worker, ended at once by end()."""
        abort = _worker.abort
        assert abort is not None, "not a worker thread"
        # A fire that came after the previous call had ended is void.
        abort.reset()
        with self._lock:
            self._abort = abort
            ended = self._ended
        if ended:
            abort.fire()
        try:
            return function(*arguments)
        finally:
            with self._lock:
                self._abort = None

    def end(self) -> None:
        """Aborts the call, now if it runs, as it starts if it has not yet; nothing once it
        has returned. May be called from any thread."""
        with self._lock:
            self._ended = True
            abort = self._abort
        if abort is not None:
            abort.fire()


class Pool:
    """Worker threads for tav.aio, each with its abort handle."""

    def __init__(self, threads: int, name: str) -> None:
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix=name,
                                                              initializer=bind_worker)
