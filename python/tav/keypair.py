"""tav.KeyPair: an RSA key pair held by the library."""
import ctypes
import weakref
from typing import Optional, Union

from ._calls import call, read_string, text
from ._library import lib

Pem = Union[str, bytes]


class KeyPair:
    """An RSA key pair as two PEM texts. Make one with KeyPair.generate() or KeyPair.load();
    ``private_pem`` and ``public_pem`` copy the texts out. The private text never appears in
    a repr. May be used by several threads at once."""

    _pointer: ctypes.c_void_p

    def __init__(self) -> None:
        raise TypeError("make a key pair with KeyPair.generate() or KeyPair.load()")

    @classmethod
    def _adopt(cls, pointer: ctypes.c_void_p) -> "KeyPair":
        keypair = cls.__new__(cls)
        keypair._pointer = pointer
        # Freed when the object goes; no call can run on it then, since a call holds it.
        weakref.finalize(keypair, lib.tav_keypair_free, pointer).atexit = False
        return keypair

    @classmethod
    def generate(cls) -> "KeyPair":
        """Generates a 2048-bit RSA key pair (exponent 65537)."""
        out = ctypes.c_void_p()
        call(lib.tav_generate_rsa_keypair, ctypes.byref(out))
        return cls._adopt(out)

    @classmethod
    def load(cls, private_pem: Pem, public_pem: Optional[Pem] = None) -> "KeyPair":
        """Builds a key pair from PEM texts; they are copied and checked only when the key
        pair is used (connect_keypair() fails with code 7 on a text that holds no usable key)."""
        private = text(private_pem, "private_pem")
        public = text(public_pem, "public_pem", optional=True) or b""
        out = ctypes.c_void_p()
        call(lib.tav_load_rsa_keypair, private, len(private), public, len(public), ctypes.byref(out))
        return cls._adopt(out)

    @property
    def private_pem(self) -> str:
        """The private key as PEM text (a secret)."""
        return read_string(lib.tav_keypair_get_private_key, self._pointer, size=4096, terminated=False)

    @property
    def public_pem(self) -> str:
        """The public key as PEM text ("" when none was given)."""
        return read_string(lib.tav_keypair_get_public_key, self._pointer, size=1024, terminated=False)

    def __repr__(self) -> str:
        return "<tav.KeyPair>"
