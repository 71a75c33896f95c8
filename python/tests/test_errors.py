"""Error records become exceptions of the right class, with every field, and arguments the
library would refuse with code 1 are TypeErrors before any call."""
import pickle

import pytest

import tav
from tav._calls import error_from_record
from tav._library import ErrorRecord

# code, class, the built-in it also derives from
MAPPING = [
    (2, tav.NoMemory, MemoryError),
    (3, tav.ConnectionFailed, None),
    (4, tav.BadResponse, None),
    (5, tav.CredentialsRejected, None),
    (6, tav.InvalidArgument, ValueError),
    (7, tav.InternalError, None),
    (8, tav.NotImplementedByClient, NotImplementedError),
    (9, tav.TokenSignatureInvalid, None),
    (10, tav.TokenVerificationFailed, None),
    (12, tav.Aborted, None),
    (13, tav.UnsupportedProtocol, None),
    (14, tav.NotRegistered, None),
    (15, tav.ServerError, None),
    (16, tav.ClientRequestError, None),
]


@pytest.mark.parametrize("code,cls,builtin", MAPPING)
def test_each_code_has_its_class_with_every_field_of_the_record(code, cls, builtin):
    record = ErrorRecord(code, 503, "what went wrong".encode(), b"AGENT_CORE", b"UNAVAILABLE", "d\xe9bug".encode())
    error = error_from_record(record)
    assert type(error) is cls and isinstance(error, tav.Error)
    if builtin is not None:
        assert isinstance(error, builtin)
    assert (error.code, error.http_status, error.message) == (code, 503, "what went wrong")
    assert (error.domain, error.server_code, error.debug_message) == ("AGENT_CORE", "UNAVAILABLE", "d\xe9bug")
    assert error.code_name == tav.code_name(code)
    assert str(error) == "what went wrong"
    copy = pickle.loads(pickle.dumps(error))  # multiprocessing carries them
    assert type(copy) is cls and copy.code == code and copy.domain == "AGENT_CORE"


def test_an_empty_message_reads_as_the_code_name_and_null_fields_as_none():
    error = error_from_record(ErrorRecord(14, 0, None, None, None, None))
    assert (error.message, str(error), error.code_name) == ("", "TAV_ERROR_NOT_REGISTERED", "TAV_ERROR_NOT_REGISTERED")
    assert error.domain is None and error.server_code is None and error.debug_message is None
    assert type(error_from_record(ErrorRecord(99, 0, b"x", None, None, None))) is tav.Error


def test_code_names_come_from_the_library():
    assert tav.code_name(3) == "TAV_ERROR_CONNECTION"
    assert tav.code_name(12) == "TAV_ERROR_ABORTED"


@pytest.mark.parametrize("call", [
    lambda: tav.set_home(None),
    lambda: tav.set_unit_name(None),
    lambda: tav.config.get(None),
    lambda: tav.Client.connect_basic("user", None),
    lambda: tav.KeyPair.load(None),
    lambda: tav.set_timeout("10"),
    lambda: tav.set_retry_policy(100, decide="not callable"),
])
def test_what_the_library_would_refuse_with_code_1_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: tav.set_unit_name("a\0b"),  # ctypes would cut it at the NUL
    lambda: tav.set_timeout(-1),
    lambda: tav.set_timeout(1 << 32),  # ctypes would cut it to 32 bits
    lambda: tav.set_max_concurrent_requests(65536),
    lambda: tav.set_log_level(4),
    lambda: tav.set_log_level(-1),
])
def test_values_the_c_types_cannot_carry_are_invalid_arguments(call):
    with pytest.raises(tav.InvalidArgument):
        call()


def test_failures_of_real_calls_raise_their_class(agent, monkeypatch):
    tav.set_reconnection_policy(1)
    with pytest.raises(tav.CredentialsRejected) as rejected:
        tav.Client.connect_basic("nobody", "wrong password")
    assert "wrong password" not in repr(rejected.value) + str(rejected.value)
    tav.set_ipc_path(str(agent.socket_path) + ".missing")
    with pytest.raises(tav.ConnectionFailed) as unreachable:
        tav.Client.connect_sso()
    assert "(UNIX socket " in unreachable.value.message
    monkeypatch.setenv("VEL_SERVERLESS", "1")
    with tav.Client.connect_sso() as serverless:
        with pytest.raises(NotImplementedError):
            serverless.ping()


def test_a_service_error_reports_its_domain_code_and_status(client, agent):
    agent.script("/api/agent/v1/id", status=400, domain="AGENT_CORE", code="BAD_REQUEST", debug_msg="no id")
    with pytest.raises(tav.ClientRequestError) as failed:
        client.server_id
    assert (failed.value.http_status, failed.value.domain, failed.value.server_code) == (400, "AGENT_CORE",
                                                                                        "BAD_REQUEST")
    assert failed.value.debug_message == "no id"
