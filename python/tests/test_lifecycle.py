"""Clients across threads and processes: the context manager, close, use after close,
aborts from another thread, parallel calls and fork()."""
import os
import threading
import time

import pytest

import tav

_WAIT_S = 30  # bound of every wait for another thread or the stand-in


def wait_for(condition):
    deadline = time.monotonic() + _WAIT_S
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.01)


def in_thread(function):
    """Runs function on a thread; returns (thread, outcome list)."""
    outcome = []

    def run():
        try:
            outcome.append(function())
        except BaseException as error:  # handed to the test
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_the_context_manager_closes_and_closed_clients_refuse_every_call(agent):
    with tav.Client.connect_sso() as client:
        client.ping()
    assert client.closed
    client.close()  # idempotent
    for use in (client.ping, lambda: client.server_location, lambda: client.request("GET", "/echo"),
                lambda: client.token()):
        with pytest.raises(tav.Error, match="the client is closed"):
            use()


def test_abort_all_from_another_thread_ends_a_request_in_flight(client, agent):
    agent.script("/hang", hang=True)
    thread, outcome = in_thread(lambda: client.request("GET", "/hang"))
    wait_for(lambda: agent.requests("/hang"))
    client.abort_all()
    thread.join(_WAIT_S)
    assert isinstance(outcome[0], tav.Aborted)


def test_close_aborts_calls_still_running_and_destroys_the_handle_after_them(agent):
    agent.script("/hang", hang=True)
    client = tav.Client.connect_sso()
    thread, outcome = in_thread(lambda: client.request("GET", "/hang"))
    wait_for(lambda: agent.requests("/hang"))
    client.close()
    thread.join(_WAIT_S)
    assert isinstance(outcome[0], tav.Aborted)
    assert client._handle._pointer is None


def test_eight_threads_share_one_client(client, agent):
    def work(n):
        return [client.request("GET", "/echo/t%d" % n).status for _ in range(20)]

    threads = [in_thread(lambda n=n: work(n)) for n in range(8)]
    for thread, outcome in threads:
        thread.join(_WAIT_S)
        assert outcome == [[200] * 20]
    assert len(agent.requests("/echo/t")) == 160


def test_policies_of_a_client_are_refused_while_another_call_runs(client, agent):
    agent.script("/hang", hang=True)
    thread, outcome = in_thread(lambda: client.request("GET", "/hang"))
    wait_for(lambda: agent.requests("/hang"))
    with pytest.raises(tav.InvalidArgument, match="while other calls run"):
        client.set_retry_policy(1000)
    client.abort_all()
    thread.join(_WAIT_S)
    client.set_retry_policy(1000)


def test_a_forked_child_neither_uses_nor_destroys_the_parents_client(client, agent):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports through the pipe and leaves at once
        try:
            try:
                client.ping()
                verdict = b"used"
            except tav.InvalidArgument as error:
                verdict = b"refused" if "fork()" in str(error) else b"other"
            client.close()
            os.write(write_end, verdict)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        verdict = pipe.read()
    os.waitpid(pid, 0)
    assert verdict == b"refused"
    client.ping()  # the parent's handle is intact
