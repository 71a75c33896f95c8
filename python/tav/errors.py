"""The exception raised for every failed call: tav.Error and one subclass per error code."""
from typing import Any, Dict, Optional, Type

from ._library import lib


class Error(Exception):
    """A failed libtav call, carrying the fields of the library's error record.

    ``str(error)`` is the message. ``code`` is the library's error code and ``code_name``
    its name ("TAV_ERROR_CONNECTION"); ``http_status`` is the status of the failed HTTP
    reply (0 when none); ``domain``, ``server_code`` and ``debug_message`` are what the
    server reported, or None.
    """

    default_code: int = 7

    def __init__(self, message: str = "", *, code: Optional[int] = None, http_status: int = 0,
                 domain: Optional[str] = None, server_code: Optional[str] = None,
                 debug_message: Optional[str] = None) -> None:
        super().__init__(message)
        self.code: int = self.default_code if code is None else code
        self.message: str = message
        self.http_status: int = http_status
        self.domain: Optional[str] = domain
        self.server_code: Optional[str] = server_code
        self.debug_message: Optional[str] = debug_message

    @property
    def code_name(self) -> str:
        """The code as tav_error_code spells it, e.g. "TAV_ERROR_CONNECTION"."""
        return code_name(self.code)

    def __str__(self) -> str:
        # Codes 13, 14 and 16 have no default text: the name says more than nothing.
        return self.message or self.code_name

    def __repr__(self) -> str:
        return "%s(code=%d, message=%r, http_status=%d)" % (type(self).__name__, self.code, self.message,
                                                           self.http_status)


def code_name(code: int) -> str:
    """Names an error code as tav_error_code spells it ("TAV_ERROR_ABORTED" for 12)."""
    name = lib.tav_error_code_name(code)
    return str(name.decode("ascii")) if name else "TAV_ERROR_%d" % code


class NoMemory(Error, MemoryError):
    """Code 2: the library ran out of memory; the handle still works."""
    default_code = 2


class ConnectionFailed(Error):
    """Code 3: the service or server could not be reached, or the exchange broke off."""
    default_code = 3


class Timeout(ConnectionFailed, TimeoutError):
    """Code 3, when it was a time-out: an attempt ran out of its time-out (``timeout=``), or
    an exchange of the library's own ran out of what its retry budget left. Also a
    ConnectionFailed and the built-in TimeoutError."""
    default_code = 3


class BadResponse(Error):
    """Code 4: the reply was not what the protocol expects."""
    default_code = 4


class CredentialsRejected(Error):
    """Code 5: the credentials were refused."""
    default_code = 5


class InvalidArgument(Error, ValueError):
    """Code 6: a value the library refuses (also a ValueError), or a closed client."""
    default_code = 6


class InternalError(Error):
    """Code 7: a failure inside the library, OpenSSL or a configuration file."""
    default_code = 7


class NotImplementedByClient(Error, NotImplementedError):
    """Code 8: the operation is not offered by this client (most often in serverless mode)."""
    default_code = 8


class TokenSignatureInvalid(Error):
    """Code 9: a token's signature does not verify."""
    default_code = 9


class TokenVerificationFailed(Error):
    """Code 10: no published key or no scope entry fits the token."""
    default_code = 10


class Aborted(Error):
    """Code 12: ended by abort_all(), a progress callback or a cancelled task."""
    default_code = 12


class UnsupportedProtocol(Error):
    """Code 13: an address with a scheme other than http or https."""
    default_code = 13


class NotRegistered(Error):
    """Code 14: the agent is not registered with a management server."""
    default_code = 14


class ServerError(Error):
    """Code 15: the server reported an internal error."""
    default_code = 15


class ClientRequestError(Error):
    """Code 16: the server refused the request as the client's fault."""
    default_code = 16


class HTTPStatusError(Error):
    """Raised by Response.raise_for_status() for a status of 400 or more; ``response`` is
    the reply, ``http_status`` its status and ``code`` the library's code for it (5 for 401
    and 403, 16 for other 4xx, 15 for 5xx)."""
    default_code = 16

    def __init__(self, message: str = "", *, response: Any = None, code: Optional[int] = None,
                 http_status: int = 0, domain: Optional[str] = None, server_code: Optional[str] = None,
                 debug_message: Optional[str] = None) -> None:
        super().__init__(message, code=code, http_status=http_status, domain=domain, server_code=server_code,
                         debug_message=debug_message)
        self.response: Any = response


ERROR_CLASSES: Dict[int, Type[Error]] = {
    cls.default_code: cls
    for cls in (NoMemory, ConnectionFailed, BadResponse, CredentialsRejected, InvalidArgument, InternalError,
                NotImplementedByClient, TokenSignatureInvalid, TokenVerificationFailed, Aborted,
                UnsupportedProtocol, NotRegistered, ServerError, ClientRequestError)
}
