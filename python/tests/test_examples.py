"""Runs examples/python/ as a user would, against the stand-ins, with the library's
defaults and only VELNOR_HOME set, and checks what they print and what reached the
stand-ins (as the C examples are checked)."""
import os
import subprocess
import sys
import time

import pytest

from standins import SOURCE_DIR, library_environment

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


@pytest.fixture()
def example_home(tmp_path):
    return tmp_path


def run_example(home, name, arguments, stdin=""):
    environment = library_environment()
    environment["VELNOR_HOME"] = str(home)
    environment.pop("VEL_SERVERLESS", None)
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name + ".py")] + arguments, input=stdin,
                          capture_output=True, text=True, env=environment, timeout=120)


def link_socket(home, agent):
    socket = os.path.join(str(home), "var/run/velnor/velnor.sock")
    os.makedirs(os.path.dirname(socket))
    os.symlink(agent.socket_path, socket)


def test_minimal_unit_connects_pings_and_shows_only_the_token_size(example_home, agent_process):
    agent_process.reset()
    link_socket(example_home, agent_process)
    run = run_example(example_home, "minimal_unit", ["t1:agent"])
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("connected\nthe service answers\ntoken of ")
    assert run.stdout.endswith(" bytes for scope t1:agent\n") and "eyJ" not in run.stdout
    assert "scope=t1%3Aagent" in agent_process.requests("/idp/token")[-1]["body"]


def test_token_server_accepts_only_valid_tokens_with_the_wanted_scope_entry(example_home, agent_process):
    agent_process.reset()
    link_socket(example_home, agent_process)
    expires = int(time.time()) + 3600
    cases = [
        (agent_process.sign({"sub": "u", "exp": expires, "scope": [{"tid": "t1", "role": "agent"}]}), "accepted"),
        (agent_process.sign({"sub": "u", "exp": expires, "scope": [{"tid": "t2", "role": "agent"}]}),
         "rejected: code 10: "),
        (agent_process.sign({"sub": "u", "exp": expires, "scope": [{"tid": "t1", "role": "agent"}]}, "k3"),
         "rejected: code 9: "),
        ("not-a-token", "rejected: code 6: "),
    ]
    run = run_example(example_home, "token_server", ["t1", "agent"], "".join(token + "\n" for token, _ in cases))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(cases)
    for line, (_, verdict) in zip(lines, cases):
        assert line.startswith(verdict)
    assert run_example(example_home, "token_server", ["t1"]).returncode == 2


def test_parallel_requests_share_one_client_and_are_aborted_from_the_main_thread(example_home, agent_process):
    agent_process.reset()
    link_socket(example_home, agent_process)
    agent_process.script("/slow*", hang=True)
    run = run_example(example_home, "parallel_requests", ["/echo/hello", "/slow"])
    assert run.returncode == 0, run.stderr
    assert "round trips: 20 replies, 0 aborted, 0 failed\n" in run.stdout
    assert "slow requests: 0 replies, 4 aborted, 0 failed\n" in run.stdout
    assert len(agent_process.requests("/echo/hello")) == 20


def test_serverless_register_registers_with_the_password_from_standard_input(example_home, management):
    management.reset()
    management.control("POST", "/control/users", {"login": "operator", "password": "pass word"})
    refused = run_example(example_home, "serverless_register", [management.http_url, "operator"], "wrong\n")
    assert refused.returncode == 1 and "serverless_register: register: code " in refused.stderr
    assert management.agents() == []
    run = run_example(example_home, "serverless_register", [management.http_url, "operator"], "pass word\n")
    assert run.returncode == 0, run.stderr
    assert "registered with %s\n" % management.http_url in run.stdout
    assert " bytes from the identity provider\n" in run.stdout
    agents = management.agents()
    assert len(agents) == 1 and agents[0]["confirmed"]
    assert "agent id %s\n" % agents[0]["id"] in run.stdout


def test_config_values_writes_reads_and_deletes_a_value(example_home):
    key = "velnor/agent/display-name"
    steps = [
        (["get", key], 1, "", "config_values: code 6: "),
        (["set", key, "edge agent 7"], 0, "", ""),
        (["get", key], 0, "edge agent 7\n", ""),
        (["delete", key], 0, "", ""),
        (["get", key], 1, "", "config_values: code 6: "),
        (["set", key], 2, "", "usage: "),
    ]
    for arguments, status, output, errors in steps:
        run = run_example(example_home, "config_values", arguments)
        assert (run.returncode, run.stdout) == (status, output), (arguments, run.stderr)
        assert run.stderr.startswith(errors) and (errors or run.stderr == "")
    assert os.path.exists(os.path.join(str(example_home), "etc/velnor.yaml"))


def test_stream_file_sends_and_saves_files_and_keeps_the_old_file_when_a_get_fails(example_home, agent_process,
                                                                                   tmp_path):
    agent_process.reset()
    link_socket(example_home, agent_process)
    files = tmp_path / "files"
    files.mkdir()
    upload = bytes(range(256)) * 4096
    (files / "up").write_bytes(upload)
    agent_process.script("/files/up", method="PUT")
    put = run_example(example_home, "stream_file", ["put", "/files/up", str(files / "up")])
    assert (put.returncode, put.stdout) == (0, "sent %d bytes, status 200\n" % len(upload)), put.stderr
    sent = agent_process.requests("/files/up")
    assert len(sent) == 1 and sent[0]["body"].encode("latin-1") == upload

    download = bytes(reversed(upload))
    agent_process.script("/files/down", body=download.decode("latin-1"))
    get = run_example(example_home, "stream_file", ["get", "/files/down", str(files / "down")])
    assert (get.returncode, get.stdout) == (0, "saved %d bytes to %s, status 200\n" % (len(download),
                                                                                       files / "down")), get.stderr
    assert (files / "down").read_bytes() == download
    agent_process.script("/files/down", status=404, body="gone")
    failed = run_example(example_home, "stream_file", ["get", "/files/down", str(files / "down")])
    assert (failed.returncode, failed.stderr) == (1, "stream_file: status 404: gone\n")
    assert (files / "down").read_bytes() == download, "a failed get changed the file"
    assert sorted(os.listdir(str(files))) == ["down", "up"], "a temporary file was left behind"
