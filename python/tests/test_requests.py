"""Requests as people write them: the reply's status helpers and headers, time-outs in
seconds and tav.Timeout, and bodies streamed from and into files."""
import io
import os
import warnings

import pytest

import tav


def latin1(text):
    """A recorded string as the bytes the stand-in received."""
    return text.encode("latin-1")


def test_status_helpers_and_raise_for_status(client, agent):
    agent.script("/missing", status=404, body="gone")
    agent.script("/denied", status=403)
    found = client.request("GET", "/echo/x")
    assert (found.status_code, found.ok) == (200, True)
    assert found.raise_for_status() is found
    missing = client.request("GET", "/missing")
    assert (missing.status_code, missing.ok) == (404, False)
    with pytest.raises(tav.HTTPStatusError) as failed:
        missing.raise_for_status()
    assert failed.value.response is missing and failed.value.http_status == 404
    assert (failed.value.code, str(failed.value)) == (16, "404 Not Found for GET /missing")
    assert isinstance(failed.value, tav.Error)
    with pytest.raises(tav.HTTPStatusError) as denied:
        client.request("GET", "/denied").raise_for_status()
    assert denied.value.code == 5


def test_headers_are_pairs_in_order_and_a_case_insensitive_multi_mapping(client, agent):
    agent.script("/reply", content_type="text/plain", extra_headers=["Set-Cookie: a=1", "X-One: 1", "set-cookie: b=2"])
    headers = client.request("GET", "/reply").headers
    pairs = [pair for pair in headers if pair[0].lower() in ("set-cookie", "x-one")]
    assert pairs == [("Set-Cookie", "a=1"), ("X-One", "1"), ("set-cookie", "b=2")]
    assert headers["content-type"] == headers["Content-Type"] == "text/plain"
    assert headers.get_all("SET-COOKIE") == ["a=1", "b=2"]
    assert headers["set-cookie"] == "a=1, b=2"
    assert headers.get("X-Missing") is None and headers.get("x-missing", "-") == "-"
    assert "x-one" in headers and "x-missing" not in headers and ("X-One", "1") in headers
    with pytest.raises(KeyError):
        headers["x-missing"]
    assert headers[0] == list(headers)[0] and len(headers) == len(list(headers))
    assert headers.keys().count("Set-Cookie") == 1


def test_timeout_is_in_seconds_and_a_time_out_raises_tav_timeout(client, agent):
    agent.script("/hang", hang=True)
    with pytest.raises(tav.Timeout) as timed_out:
        client.request("GET", "/hang", timeout=0.2, retry_budget_ms=1)
    assert isinstance(timed_out.value, tav.ConnectionFailed) and isinstance(timed_out.value, TimeoutError)
    assert timed_out.value.code == 3
    assert client.request("GET", "/echo/x", timeout=5).status == 200
    with pytest.warns(DeprecationWarning, match="timeout_ms"):
        assert client.request("GET", "/echo/x", timeout_ms=5000).status == 200
    for bad in (0, -1, float("inf"), float("nan")):
        with pytest.raises(tav.InvalidArgument):
            client.request("GET", "/echo/x", timeout=bad)
    with pytest.raises(TypeError):
        client.request("GET", "/echo/x", timeout="1")
    with pytest.raises(TypeError), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        client.request("GET", "/echo/x", timeout=1, timeout_ms=1000)


def test_a_refused_connection_is_no_time_out(client, agent):
    agent.script("/closed", close=True)
    with pytest.raises(tav.ConnectionFailed) as failed:
        client.request("GET", "/closed", retry_budget_ms=1)
    assert not isinstance(failed.value, tav.Timeout)


def test_the_reconnection_budget_of_a_request_is_its_retry_budget(client, agent):
    agent.script("/closed*", close=True)
    with pytest.raises(tav.ConnectionFailed):
        client.request("GET", "/closed/retry", retry_budget_ms=1)
    with pytest.raises(tav.ConnectionFailed):
        client.request("GET", "/closed/reconnection", reconnection_budget_ms=1)
    # One attempt each (libcurl itself may send it again once on a fresh connection).
    assert len(agent.requests("/closed/reconnection")) == len(agent.requests("/closed/retry")) <= 2
    with pytest.raises(TypeError):
        client.request("GET", "/closed", retry_budget_ms=1, reconnection_budget_ms=1)


def test_a_seekable_file_is_streamed_and_sent_whole_again_by_a_second_attempt(client, agent, tmp_path):
    content = os.urandom(300000)
    path = tmp_path / "body"
    path.write_bytes(b"skipped" + content)
    # The service answers the first attempt, body and all, with an error it retries.
    agent.script("/echo/upload", status=503, domain="AGENT_CORE", code="UNAVAILABLE", times=1)
    with open(str(path), "rb") as body:
        body.seek(len("skipped"))  # sent from where the file stands
        reply = client.request("PUT", "/echo/upload", body=body)
    assert reply.status == 200
    sent = agent.requests("/echo/upload")
    assert len(sent) == 2 and latin1(sent[0]["body"]) == latin1(sent[1]["body"]) == content
    assert "Content-Length: %d" % len(content) in sent[1]["headers"]


def test_an_iterable_is_sent_chunked_and_only_once(client, agent):
    reply = client.request("POST", "/echo/chunks", body=(b"x" * n for n in (1, 70000, 0, 5)))
    assert reply.status == 200
    sent = agent.requests("/echo/chunks")[0]
    assert latin1(sent["body"]) == b"x" * 70006
    assert "Transfer-Encoding: chunked" in sent["headers"]
    agent.script("/echo/again", status=503, domain="AGENT_CORE", code="UNAVAILABLE", times=1)
    with pytest.raises(tav.InvalidArgument, match="can be read only once"):
        client.request("POST", "/echo/again", body=iter([b"a" * 100000]))
    with pytest.raises(TypeError, match="must give bytes"):
        client.request("POST", "/echo/text", body=["text"])


def test_download_writes_a_2xx_body_into_the_file_piece_by_piece(client, agent, tmp_path):
    content = bytes(range(256)) * 1000
    agent.script("/big", body=content.decode("latin-1"))
    path = tmp_path / "out"
    with open(str(path), "wb") as file:
        reply = client.download("GET", "/big", file)
    assert (reply.status, reply.body) == (200, b"")
    assert path.read_bytes() == content
    memory = io.BytesIO(b"kept:")
    memory.seek(0, io.SEEK_END)
    assert client.download("GET", "/big", memory).status == 200
    assert memory.getvalue() == b"kept:" + content


def test_download_starts_over_after_a_broken_reply_and_leaves_other_statuses_out(client, agent):
    content = b"y" * 200000
    agent.script("/flaky", body=content.decode("latin-1"))
    agent.script("/flaky", body=content.decode("latin-1"), drop=True, times=1)
    file = io.BytesIO()
    assert client.download("GET", "/flaky", file).status == 200
    assert len(agent.requests("/flaky")) == 2 and file.getvalue() == content
    agent.script("/missing", status=404, body="not here")
    missing = io.BytesIO()
    reply = client.download("GET", "/missing", missing)
    assert (reply.status, reply.body, missing.getvalue()) == (404, b"not here", b"")
    with pytest.raises(TypeError):
        client.download("GET", "/big", io.StringIO())
