"""Ctrl-C on the main thread ends a blocking call at once.

Python runs signal handlers on the main thread only, and only between two steps of Python
code: during a call into the library, Ctrl-C would wait until the call returns, which for a
hung service is never. So while the main thread runs a call that may block, the interpreter
writes the number of every signal that arrives into a pipe of the binding's
(signal.set_wakeup_fd; a wake-up file the program had set gets every number too). A thread
of the binding's reads the pipe, and for SIGINT with Python's default handler, which raises
KeyboardInterrupt, it fires the abort handle of libtav bound to the main thread: the call's
transfer or wait ends at once (code 12), and the interpreter raises KeyboardInterrupt from
the call. A program with a SIGINT handler of its own keeps the old behaviour: its handler
runs once the call returns."""
import os
import signal
import threading
from typing import Any, Callable, Optional, TypeVar

from . import _workers

Result = TypeVar("Result")


class _Watch:
    """The pipe, the thread that reads it and the main thread's abort handle."""

    def __init__(self) -> None:
        self.abort = _workers.AbortHandle()
        self.abort.bind_this_thread()  # made on the main thread, for it
        read_end, self.write_end = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(self.write_end, False)  # as set_wakeup_fd wants it
        self.in_call = False
        self.fired = False  # reset before the main thread's next call
        self.forward = -1  # the wake-up file the program had set, while a call runs
        self.program_fd = -1  # the one it had at the last call
        threading.Thread(target=self._read, args=(read_end,), name="tav-interrupt", daemon=True).start()

    def _read(self, read_end: int) -> None:
        while True:
            numbers = os.read(read_end, 512)
            if (self.in_call and signal.SIGINT in numbers
                    and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
                self.fired = True
                self.abort.fire()
            forward = self.forward
            if forward >= 0:
                try:
                    os.write(forward, numbers)
                except OSError:  # full, or closed meanwhile: as the interpreter would
                    pass


_lock = threading.Lock()
_watch: Optional[_Watch] = None
_main_thread_id = threading.main_thread().ident


def _forked() -> None:
    global _watch, _main_thread_id
    _watch = None  # its thread stayed in the parent
    _main_thread_id = threading.get_ident()


os.register_at_fork(after_in_child=_forked)


def on_main_thread() -> bool:
    """True on the thread where Python runs signal handlers."""
    return threading.get_ident() == _main_thread_id


def run_watched(function: Callable[..., Result], *arguments: Any) -> Result:
    """Runs a blocking call of the main thread so that Ctrl-C ends it (see the module)."""
    global _watch
    watch = _watch
    if watch is None:
        with _lock:
            if _watch is None:
                _watch = _Watch()
            watch = _watch
    if watch.in_call:  # a signal handler of the program's, called amid a call
        return function(*arguments)
    if watch.fired:
        watch.fired = False
        watch.abort.reset()
    # Forwarded from before the swap, so that no number meant for the program is lost.
    watch.forward = watch.program_fd
    try:
        previous = signal.set_wakeup_fd(watch.write_end, warn_on_full_buffer=False)
    except ValueError:  # not the main thread of the main interpreter after all
        watch.forward = -1
        return function(*arguments)
    watch.forward = watch.program_fd = previous
    watch.in_call = True
    try:
        return function(*arguments)
    finally:
        watch.in_call = False
        try:
            signal.set_wakeup_fd(previous)
        except (OSError, ValueError):  # the program closed its file meanwhile
            signal.set_wakeup_fd(-1)
        watch.forward = -1
