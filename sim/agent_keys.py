"""RSA keys of the stand-in agent core: the token signing keys k1, k2, k3 and the shared pair.

The keys are the fixed ones checked in under tests/support/keys, so that starting a stand-in
costs milliseconds and every run signs with the same keys; the signing keys are parsed in
background threads and whoever needs one waits for it. The shared pair is written to the unit
temp directory at every start, before the ready line, since tests read its files directly.
"""

import base64
import json
import os
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_uint(number):
    return b64url(number.to_bytes((number.bit_length() + 7) // 8, "big"))


def compact_json(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


KEY_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "support",
                             "keys")


def write_file(path, data, mode):
    """Writes under a private name first, so that readers never see half a file."""
    partial = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    os.replace(partial, path)


PUBLIC_BEGIN = b"-----BEGIN RSA PUBLIC KEY-----"


def pem_pairs(names):
    """(private, public) PEM texts by name; each file holds the private text, then the public."""
    pairs = {}
    for name in names:
        with open(os.path.join(KEY_DIRECTORY, name + ".pem"), "rb") as source:
            data = source.read()
        split = data.find(PUBLIC_BEGIN)
        if split <= 0:
            raise ValueError("%s.pem holds no private and public key" % name)
        pairs[name] = (data[:split], data[split:])
    return pairs


class LoadingKey:
    """A private key parsed on its own thread: parsing checks the key and takes a while."""

    def __init__(self, private_pem):
        self._ready = threading.Event()
        self._key = None
        threading.Thread(target=self._load, args=(private_pem,), daemon=True).start()

    def _load(self, private_pem):
        self._key = serialization.load_pem_private_key(private_pem, password=None)
        self._ready.set()

    def get(self):
        self._ready.wait()
        return self._key


class SigningKey:
    """A key of the published key set; `kid` and `alg` are None where the set leaves them out."""

    def __init__(self, kid, alg, private_pem):
        self.kid = kid
        self.alg = alg
        self._loading = LoadingKey(private_pem)

    @property
    def private_key(self):
        return self._loading.get()

    def jwk(self):
        numbers = self.private_key.public_key().public_numbers()
        key = {}
        if self.kid is not None:
            key["kid"] = self.kid
        key["kty"] = "RSA"
        if self.alg is not None:
            key["alg"] = self.alg
        key["n"] = b64url_uint(numbers.n)
        key["e"] = b64url_uint(numbers.e)
        return key

    def sign(self, claims, extra_header):
        """A compact JWS over the claims, RS256; extra_header members replace (None: remove)."""
        header = {"alg": "RS256", "typ": "JWT"}
        if self.kid is not None:
            header["kid"] = self.kid
        for name, value in extra_header.items():
            if value is None:
                header.pop(name, None)
            else:
                header[name] = value
        signing_input = b64url(compact_json(header)) + "." + b64url(compact_json(claims))
        signature = self.private_key.sign(signing_input.encode("ascii"), padding.PKCS1v15(),
                                          hashes.SHA256())
        return signing_input + "." + b64url(signature)


class KeyRing:
    def __init__(self, temp_directory):
        # The published set, in the order it is published: k3 has no "kid", so it is named
        # only here and by the signing control.
        pairs = pem_pairs(("k1", "k2", "k3", "shared"))
        self.signing = {"k1": SigningKey("k1", "RS256", pairs["k1"][0]),
                        "k2": SigningKey("k2", None, pairs["k2"][0]),
                        "k3": SigningKey(None, "RS256", pairs["k3"][0])}
        self.temp_directory = temp_directory
        private_pem, public_pem = pairs["shared"]
        write_file(os.path.join(temp_directory, "shared.prv"), private_pem, 0o600)
        write_file(os.path.join(temp_directory, "shared.pub"), public_pem, 0o644)

    def jwks(self):
        return {"keys": [self.signing[name].jwk() for name in ("k1", "k2", "k3")]}

    def shared_public_key(self):
        """The public key in the shared.pub file as it is now (tests may replace the file)."""
        try:
            with open(os.path.join(self.temp_directory, "shared.pub"), "rb") as source:
                return serialization.load_pem_public_key(source.read())
        except (OSError, ValueError):
            return None


def load_public_key(pem):
    """Raises ValueError when the text is no PEM public key."""
    return serialization.load_pem_public_key(pem.encode("latin-1"))


def verify_signature(public_key, message, signature):
    try:
        public_key.verify(signature, message, padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, TypeError, ValueError):  # the latter two: a key of another type
        return False
