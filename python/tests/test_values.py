"""Configuration values, key pairs and settings."""
import os

import pytest

import tav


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
