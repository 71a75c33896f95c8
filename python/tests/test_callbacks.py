"""Exceptions raised in Python callbacks never cross the library's C frames: they end what
they should (abort a request, stop retrying, reject an entry) and are raised again from
the call that was running. Log lines reach the logger "tav"."""
import gc
import logging
import os
import re
import signal
import subprocess
import sys
import threading

import pytest

import tav
import tav._calls
from standins import library_environment


class Boom(Exception):
    pass


def raise_boom(*_arguments):
    raise Boom("from the callback")


def test_a_raising_progress_callback_aborts_its_request_and_is_raised_from_it(client, agent):
    agent.script("/hang", hang=True)
    with pytest.raises(Boom):
        client.request("GET", "/hang", progress=raise_boom, timeout=30)  # else a time-out
    client.ping()  # the client works on


def test_a_raising_decide_callback_means_no_retry_and_is_raised_from_the_call(client, agent):
    agent.script("/api/agent/v1/id", status=400, domain="AGENT_CORE", code="BAD_REQUEST")
    asked = []
    client.set_retry_policy(60000, decide=lambda error, elapsed: asked.append(error) or len(asked) < 3)
    gc.collect()  # only the client keeps the callback now
    with pytest.raises(tav.ClientRequestError):
        client.server_id
    assert len(asked) == 3 and all(isinstance(e, tav.ClientRequestError) for e in asked)
    assert len(agent.requests("/api/agent/v1/id")) == 3

    client.set_retry_policy(60000, decide=raise_boom)
    before = len(agent.requests("/api/agent/v1/id"))
    with pytest.raises(Boom):
        client.server_id
    assert len(agent.requests("/api/agent/v1/id")) == before + 1


def test_the_global_decide_callback_is_guarded_the_same_way(client, agent):
    agent.script("/api/agent/v1/id", status=400, domain="AGENT_CORE", code="BAD_REQUEST")
    tav.set_retry_policy(60000, decide=raise_boom)
    try:
        with pytest.raises(Boom):
            client.server_id
    finally:
        tav.set_retry_policy(0)
    assert len(agent.requests("/api/agent/v1/id")) == 1


def test_a_raising_scope_callable_rejects_and_is_raised_from_verify(client):
    with pytest.raises(Boom):
        client.verify(client.token(), raise_boom)


def test_callbacks_may_not_call_back_into_the_library(client, agent):
    agent.script("/big", body="x" * 1000)
    with pytest.raises(tav.InvalidArgument, match="within one of its callbacks"):
        client.request("GET", "/big", progress=lambda *counters: client.abort_all())
    client.ping()


def test_library_lines_reach_the_logger_at_their_level(client, agent, caplog):
    tav.log_to_python(logging.DEBUG)
    try:
        agent.script("/api/agent/v1/id", status=500, body="no")
        with caplog.at_level(logging.DEBUG, logger="tav"):
            with pytest.raises(tav.Error):
                client.server_id
    finally:
        tav.set_log_level(0)
    levels = {record.levelno for record in caplog.records if record.name == "tav"}
    assert logging.ERROR in levels and logging.DEBUG in levels
    assert not any(record.getMessage().startswith("level=") for record in caplog.records)


QUIET_CHILD = """
import logging, sys, tav

records = []
keep = logging.Handler()
keep.emit = records.append
tav.set_ipc_path(sys.argv[1])
tav.set_reconnection_policy(1)
for attempt in range(2):  # the first with the logger as a program finds it, the second with a handler
    try:
        tav.Client.connect_sso()
    except tav.ConnectionFailed:
        pass
    logging.getLogger("tav").addHandler(keep)
several = [r.getMessage() for r in records if "\\n" in r.getMessage()]
sys.stderr.write("records %d, of several lines %d\\n" % (len(records), len(several)))
"""


def test_with_only_import_tav_nothing_is_printed_and_the_lines_go_to_the_logger(agent):
    # A failed connect writes error-level lines, the library's default level.
    run = subprocess.run([sys.executable, "-c", QUIET_CHILD, agent.socket_path + ".missing"], capture_output=True,
                         text=True, timeout=120, env=library_environment())
    assert (run.returncode, run.stdout) == (0, ""), run.stdout + run.stderr
    assert re.fullmatch(r"records [1-9][0-9]*, of several lines [1-9][0-9]*\n", run.stderr), run.stderr


def test_log_to_python_gives_the_logger_a_level_only_when_it_has_none(client, agent):
    logger = logging.getLogger("tav")
    records = []
    keep = logging.Handler()
    keep.emit = records.append
    logger.addHandler(keep)
    saved = logger.level
    try:
        logger.setLevel(logging.NOTSET)
        tav.log_to_python(logging.DEBUG)
        assert logger.level == logging.DEBUG
        agent.script("/api/agent/v1/id", status=500, body="no")
        with pytest.raises(tav.Error):
            client.server_id
        assert {logging.ERROR, logging.DEBUG} <= {record.levelno for record in records}
        # One record for each line the library writes, several lines of text included.
        assert any(record.getMessage().startswith("tav error: \n\tError Code: ") for record in records)
        logger.setLevel(logging.WARNING)
        tav.log_to_python(logging.INFO)
        assert logger.level == logging.WARNING
    finally:
        tav.set_log_level(0)
        logger.removeHandler(keep)
        logger.setLevel(saved)


def test_a_raising_log_handler_is_raised_from_the_call(client, agent):
    class Failing(logging.Handler):
        def emit(self, record):
            raise Boom("handler")

        def handleError(self, record):
            raise  # a handler that does not swallow its own failures

    handler = Failing()
    logger = logging.getLogger("tav")
    tav.log_to_python(logging.ERROR)
    logger.addHandler(handler)
    try:
        agent.script("/api/agent/v1/id", status=400, domain="AGENT_CORE", code="BAD_REQUEST")
        with pytest.raises(Boom):
            client.server_id
    finally:
        logger.removeHandler(handler)
    with pytest.raises(tav.ClientRequestError):
        client.server_id


def test_an_exception_with_no_call_of_the_binding_running_is_logged(caplog):
    # As when the library calls back on behalf of a call made from C code of the process.
    from tav._calls import run_callback
    with caplog.at_level(logging.ERROR, logger="tav"):
        assert run_callback(raise_boom, "failed") == "failed"
    assert any(record.exc_info and record.exc_info[0] is Boom for record in caplog.records)


def test_an_exception_a_signal_handler_raises_in_a_callback_ends_the_request(client, agent, monkeypatch):
    # The handler runs at the callback's first instruction, before any handler of its own;
    # ctypes hands such an exception to sys.unraisablehook, which the binding set at import
    # to keep it for the call. pytest puts a hook of its own around each test.
    monkeypatch.setattr(sys, "unraisablehook", tav._calls._unraisable)
    agent.script("/hang", hang=True)
    previous = signal.signal(signal.SIGUSR1, raise_boom)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        with pytest.raises(Boom):
            client.request("GET", "/hang", progress=lambda *counters: None, timeout=30)  # else a time-out
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    client.ping()
