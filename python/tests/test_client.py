"""The main path of each client method against the agent-core stand-in."""
import base64
import json
import os
import time

import pytest

import tav


def latin1(text):
    """A recorded string as the bytes the stand-in received."""
    return text.encode("latin-1")


@pytest.mark.parametrize("how", ["sso", "basic", "token", "oauth2", "keypair", "shared_keypair"])
def test_each_connect_method_gives_a_working_client(agent, how):
    if how == "basic":
        agent.control("POST", "/control/users", {"user": "ann", "password": "pass word"})
        client = tav.Client.connect_basic("ann", "pass word")
    elif how == "token":
        agent.control("POST", "/control/bearers", {"token": "bearer-1"})
        client = tav.Client.connect_token("bearer-1")
    elif how == "oauth2":
        agent.control("POST", "/control/clients", {"client_id": "c1", "client_secret": "s1"})
        client = tav.Client.connect_oauth2("c1", "s1")
    elif how == "keypair":
        keypair = tav.KeyPair.generate()
        agent.control("POST", "/control/public-keys", {"pem": keypair.public_pem})
        client = tav.Client.connect_keypair(keypair)
    elif how == "shared_keypair":
        client = tav.Client.connect_keypair()
    else:
        client = tav.Client.connect_sso()
    with client:
        client.ping()
        assert client.server_location == agent.location
        assert client.server_id == agent.ready["agent_id"]
        assert not client.is_serverless
        assert client.oauth2_client_id and client.oauth2_client_secret
    if how == "basic":
        assert agent.requests("/idp/clients")[0]["headers"].count(
            "Authorization: Basic " + base64.b64encode(b"ann:pass word").decode()) == 1


def test_tokens_are_granted_and_verified_with_a_scope_text_or_callable(client, agent):
    token = client.token("t1:agent")
    assert token.count(".") == 2
    assert "scope=t1%3Aagent" in agent.requests("/idp/token")[-1]["body"]
    client.verify(token)
    client.verify(token, "t1")
    client.verify(token.encode(), "t2 t1:agent")  # one of the entries fits
    with pytest.raises(tav.TokenVerificationFailed):
        client.verify(token, "t1:admin")
    seen = []
    client.verify(token, lambda *entry: seen.append(entry) or True)
    assert seen == [("t1", "", "", "agent")]
    with pytest.raises(tav.TokenVerificationFailed):
        client.verify(token, lambda *entry: False)
    exchanged = client.global_token()
    assert exchanged != token and "jwt-bearer" in agent.requests("/idp/token")[-1]["body"]


def test_verify_rejects_bad_signatures_and_malformed_tokens(client, agent):
    claims = {"sub": "u", "exp": int(time.time()) + 60, "scope": [{"tid": "t1", "role": "agent"}]}
    with pytest.raises(tav.TokenSignatureInvalid):
        client.verify(agent.sign(claims, "k3"))
    with pytest.raises(tav.InvalidArgument):
        client.verify("not-a-token")
    client.set_key_cache(60000)
    fetched = len(agent.requests("/idp/keys"))
    client.verify(agent.sign(claims))
    client.verify(agent.sign(claims))
    assert len(agent.requests("/idp/keys")) == fetched + 1  # the kept key set served the second


def test_kept_tokens_are_handed_out_and_reported(client, agent):
    client.set_token_cache(60)
    changes = []
    client.on_token_change(lambda *change: changes.append(change))
    asked = len(agent.requests("/idp/token"))
    token = client.token("t1:agent")
    assert client.token("t1:agent") == token
    assert len(agent.requests("/idp/token")) == asked + 1
    [(scope, reported, expires_at)] = changes
    assert (scope, reported) == ("t1:agent", token)
    assert time.time() + 3000 < expires_at < time.time() + 3700  # the stand-in's hour
    # An exception of the callback is raised from the call that obtained the token.
    client.on_token_change(lambda *change: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        client.token("t2")
    client.on_token_change(None)
    client.token("t3")
    client.set_token_cache(0)
    assert client.token("t1:agent") != token
    for wrong, error in (("60", TypeError), (True, TypeError), (-1, tav.InvalidArgument), (5e6, tav.InvalidArgument)):
        with pytest.raises(error):
            client.set_token_cache(wrong)
    client.set_key_cache(1000)
    client.set_key_cache_grace(0.5)


def test_request_sends_method_path_headers_and_body_and_reads_the_reply(client, agent):
    agent.script("/reply", status=201, body="caf\xe9", content_type="text/plain; charset=latin-1",
                 extra_headers=["X-One: 1", "X-Two: 2"])
    reply = client.request("PUT", "/reply", headers=[("X-A", "1"), ("X-A", "2")], body=b"a\0b")
    assert (reply.status, reply.reason) == (201, "Created")
    assert [h for h in reply.headers if h[0].startswith("X-")] == [("X-One", "1"), ("X-Two", "2")]
    assert reply.header("x-one") == "1"
    assert reply.text == "caf\xe9"
    sent = agent.requests("/reply")[0]
    assert sent["method"] == "PUT" and latin1(sent["body"]) == b"a\0b"
    assert [h for h in sent["headers"] if h.startswith("X-A")] == ["X-A: 1", "X-A: 2"]
    assert any(h.startswith("Authorization: Bearer ") for h in sent["headers"])

    echoed = client.request("POST", "/echo/x", headers={"Content-Type": "application/json"}, body='{"k": "\u00e9"}',
                            timeout=5, retry_budget_ms=1000)
    assert latin1(echoed.json()["body"]).decode() == '{"k": "\u00e9"}'


def test_request_returns_error_statuses_unless_asked_to_report_them(client, agent):
    agent.script("/missing", status=404, domain="AGENT_CORE", code="NOT_FOUND")
    assert client.request("GET", "/missing").status == 404
    with pytest.raises(tav.Error) as failed:
        client.request("GET", "/missing", report_errors=True)
    assert failed.value.http_status == 404 and failed.value.server_code == "NOT_FOUND"
    with pytest.raises(tav.InvalidArgument):
        client.request("GET", "/x", headers={"X-Bad": "a\r\nInjected: 1"})


def test_progress_reports_the_transfer_and_can_abort_it(client, agent):
    agent.script("/big", body="x" * 100000)
    counters = []
    assert len(client.request("GET", "/big", progress=lambda *c: counters.append(c)).body) == 100000
    assert counters and counters[-1][1] == 100000
    with pytest.raises(tav.Aborted):
        client.request("GET", "/big", progress=lambda *c: True)


def test_registration_forms_and_the_registration_record(client, agent):
    assert client.registration == tav.Registration(False, tav.ServerType.CLOUD, "", "", "", "", "", "")
    agent.control("POST", "/control/users", {"user": "op", "password": "pw"})
    agent.control("POST", "/control/bearers", {"token": "user-token"})
    info = tav.RegisterInfo("https://m.example", tav.ServerType.ON_PREMISES, cluster_id="c7", tenant_id="t9",
                            oauth_client_secret="very secret")
    assert "very secret" not in repr(info)
    client.register_basic("op", "pw", info)
    registration = client.registration
    assert registration.registered and registration.server == "https://m.example"
    assert (registration.server_type, registration.cluster_id, registration.tenant_id) == (
        tav.ServerType.ON_PREMISES, "c7", "t9")
    assert registration.zmq_gateway_address == "tcp://127.0.0.1:5555"
    assert registration.zmq_gateway_public_key == "gateway-public-key" and registration.tenant_uuid
    assert client.upstream_status() == tav.UpstreamStatus(True, True)
    client.refresh_registration()
    client.unregister_basic("op", "pw")
    assert not client.registration.registered
    with pytest.raises(tav.CredentialsRejected):
        client.register_basic("op", "wrong", "https://m.example")

    forms = [
        (lambda: client.register_totp("op", "pw", "123456", "https://m.example"),
         lambda: client.unregister_totp("op", "pw", "123456")),
        (lambda: client.register_token("user-token", "https://m.example"),
         lambda: client.unregister_token("user-token")),
        (lambda: client.register_refresh_token("refresh", "cid", "https://idp.example", "https://m.example",
                                               user_id="u1"),
         lambda: client.unregister(force=True)),
    ]
    for register, unregister in forms:
        register()
        assert client.registration.registered
        unregister()
        assert not client.registration.registered
    forwarded = [r for r in agent.requests("/api/agent/v1/registration") if r["method"] == "PUT"]
    refresh = [h for h in forwarded[-1]["headers"] if h.startswith("X-Forward-Authorization: RefreshToken ")]
    assert json.loads(refresh[0].split(" ", 2)[2])["userId"] == "u1"


def test_environment_readiness_and_proxy(client, agent):
    env = client.env()
    assert env.working_directory.endswith("/units/unit-a/work")
    assert client.env("unit-b").config_directory.endswith("/units/unit-b/config")
    assert client.env("a/b?c").log_directory.endswith("/units/a/b?c/log")  # the name is encoded
    client.notify_ready(8080)
    client.notify_ready(9090, host="10.0.0.1")
    assert agent.control("GET", "/control/units")["units"]["unit-a"] == "http://10.0.0.1:9090"
    client.set_proxy(http="http://proxy:3128", no_proxy="a,b")
    assert client.proxy() == tav.Proxy("http://proxy:3128", "", "a,b")
    with pytest.raises(tav.InvalidArgument):
        client.notify_ready(0)


def test_reconnect_abort_and_policies_on_an_idle_client(client, agent):
    client.reconnect()
    client.abort_all()  # nothing in flight: nothing happens
    client.set_retry_policy(1000)
    client.set_reconnection_policy(2000, decide=lambda error, elapsed: False)
    client.ping()


def test_serverless_client_registers_with_the_management_server(home, management, monkeypatch):
    management.reset()
    management.control("POST", "/control/users", {"login": "op", "password": "pw"})
    monkeypatch.setenv("VEL_SERVERLESS", "1")
    with tav.Client.connect_sso() as client:
        assert client.is_serverless and client.env() is None
        client.register_basic("op", "pw", tav.RegisterInfo(management.http_url, tav.ServerType.ON_PREMISES))
        assert client.registration.server == management.http_url
        assert client.token()
        assert management.agents()[0]["id"] == client.server_id
    assert os.path.exists(os.path.join(str(home), "var/velnor/reg.yml"))
