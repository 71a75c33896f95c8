"""Python binding of libtav, the client library for units running beside the velnor
agent-core service.

    import tav

    with tav.Client.connect_sso() as client:
        client.ping()
        reply = client.request("GET", "/echo/hello")
        print(reply.status, reply.json())

Every failed call raises tav.Error, or the subclass of its code (tav.Timeout for a
time-out). The binding loads libtav.so.0 through ctypes at its first call (the file named
by TAV_LIBRARY when set, else the library installed with the package, else the one the
dynamic linker finds), so that importing it needs no library; tav.LibraryError (an
ImportError) says when it cannot. Every blocking call releases the GIL, so threads share one
client, and Ctrl-C ends one at once on the main thread (KeyboardInterrupt, raised from the
call once its transfer is aborted). tav.aio.Client offers the same methods to asyncio code.
The library's log lines go to the logging logger "tav" (see log_to_python()).

fork(): the library's rule is that a client belongs to the process that connected it.
After os.fork(), or in a worker of multiprocessing's "fork" start method, a client made in
the parent raises tav.InvalidArgument in the child, and closing it there leaves the
parent's handle alone: connect again in the child (multiprocessing's "spawn" and
"forkserver" start methods start clean). Settings and callbacks set in the parent stay set
in the child.
"""
from . import aio, config
from ._version import __version__
from ._library import LibraryError
from ._library import lib as _lib
from .client import Client, RegisterInfo
from .errors import (Aborted, BadResponse, ClientRequestError, ConnectionFailed, CredentialsRejected, Error,
                     HTTPStatusError, InternalError, InvalidArgument, NoMemory, NotImplementedByClient, NotRegistered,
                     ServerError, Timeout, TokenSignatureInvalid, TokenVerificationFailed, UnsupportedProtocol,
                     code_name)
from .keypair import KeyPair
from .records import Proxy, Registration, ServerType, UnitEnv, UpstreamStatus
from .response import Headers, Response
from .settings import (home, log_to_python, set_home, set_ipc_path, set_log_level, set_max_concurrent_requests,
                       set_reconnection_policy, set_retry_policy, set_timeout, set_tls_verify_peer, set_unit_name)


def library_version() -> str:
    """The version of the libtav actually loaded (its tav_version())."""
    return str(_lib.tav_version().decode("ascii"))


__all__ = [
    "__version__", "library_version", "code_name",
    "Error", "NoMemory", "ConnectionFailed", "Timeout", "BadResponse", "CredentialsRejected", "InvalidArgument",
    "InternalError", "NotImplementedByClient", "TokenSignatureInvalid", "TokenVerificationFailed", "Aborted",
    "UnsupportedProtocol", "NotRegistered", "ServerError", "ClientRequestError", "HTTPStatusError", "LibraryError",
    "set_home", "home", "set_ipc_path", "set_unit_name", "set_tls_verify_peer", "set_max_concurrent_requests",
    "set_timeout", "set_retry_policy", "set_reconnection_policy", "set_log_level", "log_to_python",
    "Client", "RegisterInfo", "Response", "Headers", "KeyPair", "ServerType", "Registration", "UnitEnv", "UpstreamStatus",
    "Proxy", "config", "aio",
]

# Tracebacks and reprs name the classes as users reach them.
for _public in (Client, RegisterInfo, Response, Headers, KeyPair, ServerType, Registration, UnitEnv, UpstreamStatus,
                Proxy, Error, NoMemory, ConnectionFailed, Timeout, BadResponse, CredentialsRejected, InvalidArgument,
                InternalError, NotImplementedByClient, TokenSignatureInvalid, TokenVerificationFailed, Aborted,
                UnsupportedProtocol, NotRegistered, ServerError, ClientRequestError, HTTPStatusError, LibraryError):
    _public.__module__ = "tav"
del _public
