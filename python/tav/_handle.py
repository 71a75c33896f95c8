"""The life of a client handle: calls in flight, close, and the fork rule.

The library must not destroy a handle while a call on it runs, nor be used once destroy
began, and a child process must neither use nor destroy its parent's handles. A _Handle
counts the calls in flight; close() refuses new calls, and the handle is destroyed at once
or, when calls still run, by the last of them to return."""
import os
import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator, List

from ._calls import take_error
from ._library import lib
from .errors import InvalidArgument

_process_generation = 0


def _forked() -> None:
    global _process_generation
    _process_generation += 1


os.register_at_fork(after_in_child=_forked)


class Handle:
    """A tav_client_t* shared by the threads that call through it."""

    def __init__(self, pointer: Any) -> None:
        self._pointer = pointer
        self._lock = threading.Lock()
        self._active = 0
        self._closed = False
        self._generation = _process_generation
        self.kept_callbacks: List[Any] = []  # retry callbacks of the client's own policies

    def _check_usable(self) -> None:
        if self._generation != _process_generation:
            raise InvalidArgument("the client was made before fork() and belongs to the parent process; "
                                  "connect again in this process")
        if self._closed:
            raise InvalidArgument("the client is closed")

    def enter(self) -> Any:
        """Starts one call and returns the pointer; the handle is not destroyed before the
        matching leave()."""
        with self._lock:
            self._check_usable()
            self._active += 1
        return self._pointer

    @contextmanager
    def use(self) -> Iterator[Any]:
        """enter() and leave() around a block."""
        pointer = self.enter()
        try:
            yield pointer
        finally:
            self.leave()

    def leave(self) -> None:
        """Ends a call started by enter()."""
        with self._lock:
            self._active -= 1
            if not (self._closed and self._active == 0):
                return
            pointer, self._pointer = self._pointer, None
        self._destroy(pointer)

    def alone(self, action: Callable[[Any], None]) -> None:
        """Runs a quick call that the library requires to run with no other call on the handle."""
        with self._lock:
            self._check_usable()
            if self._active:
                raise InvalidArgument("the client's retry and reconnection policies may not change "
                                      "while other calls run on it")
            action(self._pointer)

    def close(self) -> None:
        """Refuses new calls; destroys the handle now, or when the last running call returns.
        Running calls are aborted first, where the client offers abort."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._generation != _process_generation:
                self._pointer = None  # the parent's handle: never destroyed here
                return
            if self._active == 0:
                pointer, self._pointer = self._pointer, None
            else:
                pointer = None
                self._active += 1  # the abort below is a call of its own
        if pointer is not None:
            self._destroy(pointer)
            return
        try:
            take_error(lib.tav_client_abort_all(self._pointer))  # code 8 in serverless mode
        finally:
            self.leave()

    def _destroy(self, pointer: Any) -> None:
        if pointer:
            take_error(lib.tav_client_destroy(pointer))
        self.kept_callbacks.clear()

    @property
    def closed(self) -> bool:
        """True once close() ran."""
        return self._closed
