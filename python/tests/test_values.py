"""Configuration values, key pairs and settings."""
import os
import subprocess
import sys
import threading

import pytest

import tav

LOCK_HOLDER = """
import fcntl, sys
lock = open(sys.argv[1], "r+")
fcntl.flock(lock, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


def open_in_this_process(path):
    fds = "/proc/self/fd"
    return any(os.path.realpath(os.path.join(fds, fd)) == path for fd in os.listdir(fds))


def test_config_values_are_set_read_and_deleted(home):
    key = "velnor/agent/display-name"
    with pytest.raises(KeyError) as missing:
        tav.config.get(key)
    assert isinstance(missing.value, tav.InvalidArgument) and "is not found" in str(missing.value)
    tav.config.set(key, "edge agent \u00e9")
    assert tav.config.get(key) == "edge agent \u00e9"
    tav.config.set(key, "x" * 5000)  # longer than the first buffer
    assert tav.config.get(key) == "x" * 5000
    tav.config.delete(key)
    with pytest.raises(tav.config.KeyNotFound):
        tav.config.get(key)
    with pytest.raises(tav.InvalidArgument) as bad:
        tav.config.get("nosuchfile/a")
    assert not isinstance(bad.value, KeyError)
    assert os.path.exists(os.path.join(str(home), "etc/velnor.yaml"))


def test_a_thread_keeps_running_while_config_set_waits_for_a_lock_another_process_holds(home):
    tav.config.set("velnor/agent/display-name", "first")
    lock_path = os.path.realpath(os.path.join(str(home), "etc", "velnor.yaml.lock"))
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, lock_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        outcome = []

        def write():
            try:
                outcome.append(tav.config.set("velnor/agent/display-name", "second"))
            except tav.Error as error:
                outcome.append(error)

        writer = threading.Thread(target=write)
        writer.start()
        # The writer opens the lock file, then waits for the lock. A call that kept the GIL
        # while it waited would hold this thread until the wait gave up (10 s).
        counted = 0
        while writer.is_alive() and not open_in_this_process(lock_path):
            counted += 1
        while writer.is_alive() and counted < 100000:
            counted += 1
        assert writer.is_alive(), "this thread counted %d times while config.set waited, then it failed: %r" % (
            counted, outcome)
    finally:
        holder.stdin.close()
        holder.wait()
    writer.join(60)
    assert outcome == [None]
    assert tav.config.get("velnor/agent/display-name") == "second"


def test_proxy_settings_in_the_files(home):
    tav.config.set_proxy(https="http://p:1", no_proxy="localhost")
    assert tav.config.proxy() == tav.Proxy("", "http://p:1", "localhost")


def test_key_pairs_are_generated_and_loaded_and_keep_their_secret_out_of_repr():
    generated = tav.KeyPair.generate()
    private, public = generated.private_pem, generated.public_pem
    assert private.startswith("-----BEGIN RSA PRIVATE KEY-----") and public.startswith("-----BEGIN RSA PUBLIC KEY")
    loaded = tav.KeyPair.load(private, public.encode())
    assert (loaded.private_pem, loaded.public_pem) == (private, public)
    assert tav.KeyPair.load(private).public_pem == ""
    assert "PRIVATE" not in repr(loaded) and private[40:80] not in repr(loaded)
    with pytest.raises(TypeError):
        tav.KeyPair()


def test_a_key_pair_without_a_usable_key_fails_when_used(agent):
    with pytest.raises(tav.InternalError):
        tav.Client.connect_keypair(tav.KeyPair.load("not a key"))


def test_settings(home):
    tav.set_home(str(home) + "/")
    assert tav.home() == str(home)
    tav.set_home(home / "sub")  # a path object
    assert tav.home() == str(home / "sub")
    tav.set_home("")
    assert tav.home() == str(home)  # from VELNOR_HOME
    for setter, value in ((tav.set_tls_verify_peer, True), (tav.set_max_concurrent_requests, 32),
                          (tav.set_timeout, 0), (tav.set_log_level, 0)):
        setter(value)
