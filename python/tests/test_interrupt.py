"""Ctrl-C on the main thread ends any blocking call at once: a request, a connect waiting
between attempts, a key-set fetch and a configuration write waiting for a lock; the
transfer is aborted and KeyboardInterrupt is raised from the call.

Each case runs in a child process that interrupts itself once the call is seen to block
(the stand-in recorded its request, the library logged its wait, the lock file is open):
without a working interrupt the call would block for ten minutes, and the child is given
two."""
import fcntl
import os
import subprocess
import sys

import pytest

from standins import SOURCE_DIR, library_environment

CHILD = r"""
import json, logging, os, signal, sys, threading, time, urllib.request

import tav

case, socket_path, control_port, lock_path = sys.argv[1:5]
tav.set_ipc_path(socket_path)
tav.set_unit_name("unit-a")
tav.set_reconnection_policy(600000)  # far beyond the child's bound: only an interrupt ends a wait
tav.set_max_concurrent_requests(1)  # a transfer still running would hold the next request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
sent_at = []


def interrupt():
    sent_at.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


def when(condition):
    def watch():
        while not condition():
            time.sleep(0.005)
        interrupt()
    threading.Thread(target=watch, daemon=True).start()


def received(target):
    def check():
        with opener.open("http://127.0.0.1:%s/control/requests" % control_port) as reply:
            return any(r["target"] == target for r in json.loads(reply.read())["requests"])
    return check


def lock_file_open():
    fds = "/proc/self/fd"
    return any(os.path.realpath(os.path.join(fds, fd)) == lock_path for fd in os.listdir(fds))


class RetryWaitSeen(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("retrying in ") and not sent_at:
            interrupt()


client = None
if case == "wakeup":  # a program with a wake-up file of its own, as event loops have
    program_read, program_write = os.pipe2(os.O_NONBLOCK)
    signal.set_wakeup_fd(program_write)
elif case == "own_handler":  # a handler that does not raise: the call must not be aborted
    handled = []
    signal.signal(signal.SIGINT, lambda number, frame: handled.append(number))
if case == "connect":
    tav.set_ipc_path(socket_path + ".missing")
    tav.log_to_python(logging.INFO)
    logging.getLogger("tav").addHandler(RetryWaitSeen())
    call = tav.Client.connect_sso
elif case == "config":
    when(lock_file_open)
    call = lambda: tav.config.set("velnor/agent/display-name", "edge")
else:
    client = tav.Client.connect_sso()
    if case == "request":
        when(received("/hang"))
        call = lambda: client.request("GET", "/hang")
    elif case == "verify":
        token = client.token()
        when(received("/idp/keys"))
        call = lambda: client.verify(token)
    else:
        when(received("/hang"))
        own = case == "own_handler"  # one attempt of a second, which only its time-out ends
        call = lambda: client.request("GET", "/hang", timeout=1 if own else None, retry_budget_ms=1 if own else None)
try:
    call()
    print("returned")
except KeyboardInterrupt:
    print("interrupted after %.3f s" % (time.monotonic() - sent_at[0]))
except tav.Timeout:
    print("timed out, the handler ran %d times" % len(handled))
if client is not None:
    print("next request %d" % client.request("GET", "/echo/after").status)
if case == "wakeup":
    print("the program's wake-up file got SIGINT: %s" % (signal.SIGINT in os.read(program_read, 64)))
"""


def run_child(case, agent, home, tmp_path):
    """Runs the child for the case; its output lines."""
    agent.script("/hang", hang=True)
    agent.script("/idp/keys", hang=True)
    lock_path = os.path.join(str(home), "etc", "velnor.yaml.lock")
    os.makedirs(os.path.dirname(lock_path))
    # Open to its owner only, as the library makes lock files: it waits for no other kind.
    with os.fdopen(os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # held by this process, where the child's write waits for it
        script = tmp_path / "child.py"
        script.write_text(CHILD)
        environment = library_environment()
        environment["VELNOR_HOME"] = str(home)
        try:
            run = subprocess.run([sys.executable, str(script), case, agent.socket_path,
                                  str(agent.ready["control_port"]), lock_path],
                                 capture_output=True, text=True, env=environment, timeout=120, cwd=SOURCE_DIR)
        except subprocess.TimeoutExpired as expired:
            pytest.fail("the call was not interrupted: %r" % (expired.stdout,))
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("case", ["request", "connect", "verify", "config", "wakeup"])
def test_ctrl_c_ends_a_blocking_call_and_is_raised_from_it(case, agent, home, tmp_path):
    lines = run_child(case, agent, home, tmp_path)
    assert lines and lines[0].startswith("interrupted after "), lines
    print(case, lines[0])  # the figure, for pytest -s
    if case in ("request", "verify", "wakeup"):
        assert lines[1] == "next request 200"
    if case == "wakeup":
        assert lines[2:] == ["the program's wake-up file got SIGINT: True"]


def test_a_sigint_handler_of_the_program_runs_once_the_call_returns_and_aborts_nothing(agent, home, tmp_path):
    assert run_child("own_handler", agent, home, tmp_path) == ["timed out, the handler ran 1 times",
                                                              "next request 200"]
