"""tav.Client: a connected client of the agent-core service (or, with VEL_SERVERLESS set,
the serverless client)."""
import ctypes
import math
import urllib.parse
import warnings
import weakref
from collections.abc import Mapping
from dataclasses import dataclass
from typing import IO, Any, Callable, Iterable, List, Optional, Tuple, Type, TypeVar, Union

from . import _callbacks, config
from ._bodies import BodySource, FileSink, is_stream
from ._calls import call, callback_entry, data, pending, read_string, run_callback, text, unsigned
from ._handle import Handle
from ._library import PROGRESS_CALLBACK, SCOPE_CALLBACK, TOKEN_CALLBACK, RegisterInfo as _RegisterInfoRecord
from ._library import RegistrationRecord, UnitEnvRecord, UpstreamStatusRecord, lib
from .errors import BadResponse, InvalidArgument
from .keypair import KeyPair
from .records import Proxy, Registration, ServerType, UnitEnv, UpstreamStatus
from .response import Response, read_response

ClientType = TypeVar("ClientType", bound="Client")
Headers = Union["Mapping[str, str]", Iterable[Tuple[str, str]]]
# Bytes or str (sent as UTF-8) in memory; a binary file or an iterable of bytes, streamed.
Body = Union[bytes, bytearray, memoryview, str, IO[bytes], Iterable[bytes]]
Progress = Callable[[int, int, int, int], Optional[bool]]
ScopeCheck = Callable[[str, str, str, str], bool]
TokenChange = Callable[[str, str, float], None]

_USHORT_MAX = 0xFFFF
_UINT_MAX_MS = 0xFFFFFFFF
_UINT_MAX = 0xFFFFFFFF
_TOKEN_BUFFER = 8192  # every token call makes a request: ask once with room for a token


@dataclass(frozen=True)
class RegisterInfo:
    """What to register with: the management ``server`` address and the optional fields of
    tav_register_info. A plain address string may be passed in its place."""
    server: str
    server_type: ServerType = ServerType.CLOUD
    zmq_public_key: Optional[str] = None
    tenant_id: Optional[str] = None
    cluster_id: Optional[str] = None
    deployment_tag: Optional[str] = None
    oauth_client_secret: Optional[str] = None
    clean: bool = False
    origin: Optional[str] = None

    def __repr__(self) -> str:
        # The client secret is a secret.
        return "RegisterInfo(server=%r, server_type=%s)" % (self.server, ServerType(self.server_type).name)


def _register_record(info: Union[str, RegisterInfo]) -> _RegisterInfoRecord:
    if isinstance(info, str):
        info = RegisterInfo(info)
    if not isinstance(info, RegisterInfo):
        raise TypeError("info must be a str or a tav.RegisterInfo, not %s" % type(info).__name__)
    return _RegisterInfoRecord(text(info.server, "server"), int(ServerType(info.server_type)),
                               text(info.zmq_public_key, "zmq_public_key", optional=True),
                               text(info.tenant_id, "tenant_id", optional=True),
                               text(info.cluster_id, "cluster_id", optional=True),
                               text(info.deployment_tag, "deployment_tag", optional=True),
                               text(info.oauth_client_secret, "oauth_client_secret", optional=True),
                               1 if info.clean else 0, text(info.origin, "origin", optional=True))


def _header_pairs(headers: Optional[Headers]) -> List[Tuple[bytes, bytes]]:
    if headers is None:
        return []
    pairs = headers.items() if isinstance(headers, Mapping) else headers
    result = []
    for pair in pairs:
        name, value = pair
        result.append((text(name, "header name"), text(value, "header value")))
    return result


def timeout_in_ms(timeout: Optional[float], timeout_ms: Optional[int], stacklevel: int) -> Optional[int]:
    """The time-out of each attempt in milliseconds, from ``timeout`` in seconds or from the
    deprecated ``timeout_ms``; None for neither."""
    if timeout_ms is not None:
        if timeout is not None:
            raise TypeError("give timeout (seconds) or timeout_ms, not both")
        warnings.warn("timeout_ms is deprecated: give timeout in seconds", DeprecationWarning, stacklevel=stacklevel)
        return unsigned(timeout_ms, "timeout_ms")
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds, not %s" % type(timeout).__name__)
    if not timeout > 0 or math.isinf(timeout):
        raise InvalidArgument("timeout must be a positive number of seconds, not %r" % (timeout,))
    milliseconds = max(1, math.ceil(timeout * 1000))
    if milliseconds > _UINT_MAX:
        raise InvalidArgument("timeout must be at most %d s, not %r" % (_UINT_MAX // 1000, timeout))
    return milliseconds


def _progress_callback(progress: Progress) -> Any:
    if not callable(progress):
        raise TypeError("progress must be callable, not %s" % type(progress).__name__)

    @callback_entry
    def report(download_total: int, downloaded: int, upload_total: int, uploaded: int, abort: Any,
               _user_data: Any) -> None:
        # A callback of this call that raised earlier (a signal, say) ends the transfer too.
        if pending() or run_callback(lambda: bool(progress(download_total, downloaded, upload_total, uploaded)),
                                     True):
            abort[0] = 1

    return PROGRESS_CALLBACK(report)


def _milliseconds(seconds: float, name: str) -> int:
    """A duration in seconds as the library's milliseconds; a positive one is never 0."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (name, type(seconds).__name__))
    if not 0 <= seconds <= _UINT_MAX_MS / 1000:
        raise InvalidArgument("%s must be between 0 and %d seconds, not %r" % (name, _UINT_MAX_MS // 1000, seconds))
    return max(int(round(seconds * 1000)), 1 if seconds > 0 else 0)


def _token_callback(on_change: TokenChange) -> Any:
    @callback_entry
    def changed(_user_data: Any, scope: bytes, token: bytes, expires_at_ms: int) -> None:
        run_callback(lambda: on_change(scope.decode("utf-8", "replace"), token.decode("utf-8", "replace"),
                                       expires_at_ms / 1000), None)

    return TOKEN_CALLBACK(changed)


def _scope_callback(scope: Union[str, ScopeCheck]) -> Any:
    if isinstance(scope, str):
        # Entries "TID[:ROLE[:RN[:RP]]]" separated by spaces; an empty part fits any value.
        wanted = [(entry.split(":") + ["", "", ""])[:4] for entry in scope.split()]
        if not wanted:
            raise InvalidArgument("scope must name at least one entry")

        def fits_text(tenant: str, cluster: str, agent: str, unit: str) -> bool:
            given = (tenant, unit, cluster, agent)  # in the order of the text's parts
            return any(all(not part or part == value for part, value in zip(entry, given)) for entry in wanted)

        check: ScopeCheck = fits_text
    elif callable(scope):
        check = scope
    else:
        raise TypeError("scope must be a str or a callable, not %s" % type(scope).__name__)

    @callback_entry
    def fits(tid: bytes, rn: bytes, rp: bytes, role: bytes, _user_data: Any) -> int:
        texts = [value.decode("utf-8", "replace") for value in (tid, rn, rp, role)]
        return 1 if run_callback(lambda: bool(check(*texts)), False) else 0

    return SCOPE_CALLBACK(fits)


class Client:
    """A connected client. Make one with a connect_* class method; use it as a context
    manager, or call close(), to destroy it. One client may be used from many threads at
    once; every blocking call releases the GIL.

    close() is idempotent. Calls still running on other threads are aborted (where the
    client offers abort) and the client is destroyed when the last of them returns; any
    call after close() raises tav.InvalidArgument ("the client is closed"). A client made
    before os.fork() belongs to the parent: in the child every call raises and close()
    leaves the parent's handle alone, so connect again in the child."""

    _handle: Handle

    def __init__(self) -> None:
        raise TypeError("make a client with Client.connect_sso(), connect_basic(), connect_token(), "
                        "connect_oauth2() or connect_keypair()")

    @classmethod
    def _connect(cls: Type[ClientType], function: Any, *arguments: Any) -> ClientType:
        out = ctypes.c_void_p()
        try:
            call(function, *arguments, ctypes.byref(out))
        except BaseException:
            # A connect that Ctrl-C ended as it succeeded leaves a handle nobody holds.
            if out.value:
                lib.tav_error_free(lib.tav_client_destroy(out))
            raise
        client = cls.__new__(cls)
        client._handle = Handle(out.value)
        # Only a forgotten client is destroyed by the collector; close() is what counts.
        finalizer = weakref.finalize(client, client._handle.close)
        finalizer.atexit = False
        return client

    @classmethod
    def connect_sso(cls: Type[ClientType]) -> ClientType:
        """Connects with single sign-on over the service's UNIX socket."""
        return cls._connect(lib.tav_connect_sso)

    @classmethod
    def connect_basic(cls: Type[ClientType], user: str, password: str) -> ClientType:
        """Connects with a user name and password."""
        return cls._connect(lib.tav_connect_basic, text(user, "user"), text(password, "password"))

    @classmethod
    def connect_token(cls: Type[ClientType], token: str) -> ClientType:
        """Connects with a bearer token."""
        return cls._connect(lib.tav_connect_token, text(token, "token"))

    @classmethod
    def connect_oauth2(cls: Type[ClientType], client_id: str, client_secret: str) -> ClientType:
        """Connects with OAuth2 client credentials."""
        return cls._connect(lib.tav_connect_oauth2_client_credentials, text(client_id, "client_id"),
                            text(client_secret, "client_secret"))

    @classmethod
    def connect_keypair(cls: Type[ClientType], keypair: Optional[KeyPair] = None) -> ClientType:
        """Connects with an RSA key pair; None uses the service's shared key pair of the unit."""
        if keypair is not None and not isinstance(keypair, KeyPair):
            raise TypeError("keypair must be a tav.KeyPair, not %s" % type(keypair).__name__)
        return cls._connect(lib.tav_connect_keypair, keypair._pointer if keypair is not None else None)

    # ---- life ----

    def close(self) -> None:
        """Destroys the client (see the class). Calling it again does nothing."""
        self._handle.close()

    @property
    def closed(self) -> bool:
        """True once close() ran."""
        return self._handle.closed

    def __enter__(self: ClientType) -> ClientType:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<tav.Client%s>" % (" closed" if self.closed else "")

    def _call(self, function: Any, *arguments: Any) -> None:
        client = self._handle.enter()
        try:
            call(function, client, *arguments)
        finally:
            self._handle.leave()

    def _string(self, function: Any, *arguments: Any, size: int = 1024) -> str:
        client = self._handle.enter()
        try:
            return read_string(function, client, *arguments, size=size)
        finally:
            self._handle.leave()

    def _flag(self, function: Any) -> bool:
        value = ctypes.c_ubyte(0)
        self._call(function, ctypes.byref(value))
        return bool(value.value)

    # ---- service ----

    def ping(self) -> None:
        """Asks the service whether it is there (NotImplementedByClient in serverless mode)."""
        self._call(lib.tav_client_ping)

    def reconnect(self) -> None:
        """Rediscovers the service and runs the connect method again."""
        self._call(lib.tav_client_reconnect)

    def abort_all(self) -> None:
        """Ends every request in flight and every wait between retries of this client; each
        fails with tav.Aborted. May be called from any thread."""
        self._call(lib.tav_client_abort_all)

    def notify_ready(self, port: int, host: Optional[str] = None) -> None:
        """Tells the service that the unit (the unit name setting) listens at host:port
        (host "localhost" when None)."""
        port = unsigned(port, "port", _USHORT_MAX)
        if host is None:
            self._call(lib.tav_client_notify_ready, port)
        else:
            self._call(lib.tav_client_notify_unit_ready, text(host, "host"), port)

    @property
    def server_location(self) -> str:
        """The service's base address (no request is made)."""
        return self._string(lib.tav_client_get_server_location)

    @property
    def server_id(self) -> str:
        """The agent's id."""
        return self._string(lib.tav_client_get_server_id)

    @property
    def is_serverless(self) -> bool:
        """True for the serverless client (VEL_SERVERLESS was set when it connected)."""
        return self._flag(lib.tav_client_is_serverless)

    @property
    def oauth2_client_id(self) -> str:
        """The client's OAuth2 client id."""
        return self._string(lib.tav_client_get_oauth2_client_id)

    @property
    def oauth2_client_secret(self) -> str:
        """The client's OAuth2 client secret (a secret: keep it out of logs)."""
        return self._string(lib.tav_client_get_oauth2_client_secret)

    # ---- tokens ----

    def token(self, scope: Optional[str] = None) -> str:
        """Obtains an access token for ``scope`` (each call makes a request). Through the
        service it also becomes the token the client sends from now on."""
        return self._string(lib.tav_client_get_auth_token, text(scope, "scope", optional=True), size=_TOKEN_BUFFER)

    def global_token(self, scope: Optional[str] = None) -> str:
        """Obtains a global token by exchanging the client's token."""
        return self._string(lib.tav_client_get_global_auth_token, text(scope, "scope", optional=True),
                            size=_TOKEN_BUFFER)

    def verify(self, token: Union[str, bytes], scope: Union[None, str, ScopeCheck] = None) -> None:
        """Verifies a token against the service's published keys and its time claims, and
        raises when it does not pass. ``scope`` may be a text of entries
        "TID[:ROLE[:RN[:RP]]]" separated by spaces (an empty part fits any value; one entry
        of the token must fit one of them), or a callable ``(tenant, cluster, agent, unit)
        -> bool`` called with each scope entry's "tid", "rn", "rp" and "role" in that order,
        of which one must return True. An exception it raises rejects the entry and is
        raised from verify()."""
        token_bytes = text(token, "token")
        callback = SCOPE_CALLBACK(0) if scope is None else _scope_callback(scope)
        length = unsigned(len(token_bytes), "token length")
        self._call(lib.tav_client_verify_auth_token, token_bytes, length, callback, None)

    def set_key_cache(self, max_age_ms: int) -> None:
        """Lets verify() keep the service's key set for up to ``max_age_ms`` (0 keeps none)."""
        self._call(lib.tav_client_set_key_cache, unsigned(max_age_ms, "max_age_ms"))

    # ---- kept tokens and keys ----

    def set_token_cache(self, refresh_before: float) -> None:
        """Keeps the tokens the client obtains until ``refresh_before`` seconds before they
        expire (0, the default, keeps none: every token() call makes a request). While one is
        kept, token() and global_token() hand it out without a request; one caller then
        refreshes it while the others are served, and the client's own token is refreshed
        before its requests carry it. A token without "exp" is not kept. When a refresh
        fails, the kept token serves until it expires. See tav_client_set_token_cache() in
        libtav(3) for the whole rule. May be called at any time, from any thread."""
        self._call(lib.tav_client_set_token_cache, _milliseconds(refresh_before, "refresh_before"))

    def on_token_change(self, callback: Optional[TokenChange]) -> None:
        """Calls ``callback(scope, token, expires_at)`` after each kept token has changed
        (set_token_cache()): the scope ("" for the client's own token), the new token and its
        "exp" in seconds since the epoch. It runs on the thread of the call that obtained the
        token, before that call returns. The token is a secret: keep it out of logs. As with
        the binding's other callbacks, an exception it raises is raised from that call, and
        it may not call tav itself. None clears it."""
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable, not %s" % type(callback).__name__)
        c_callback = TOKEN_CALLBACK(0) if callback is None else _token_callback(callback)
        self._handle.kept_callbacks.append(c_callback)  # until the client is destroyed
        self._call(lib.tav_client_set_token_callback, c_callback, None)

    def set_key_cache_grace(self, seconds: float) -> None:
        """Lets a key set kept by set_key_cache() verify for up to ``seconds`` past its
        maximum age when fetching it again fails, with one warning per failed fetch (0, the
        default: the verification fails)."""
        self._call(lib.tav_client_set_key_cache_grace, _milliseconds(seconds, "seconds"))

    # ---- policies ----

    def _set_policy(self, function: Any, budget_ms: int, decide: Optional[_callbacks.RetryDecision]) -> None:
        budget = unsigned(budget_ms, "budget_ms")
        callback = _callbacks.retry_callback(decide)

        def apply(client: Any) -> None:
            call(function, client, budget, callback, None)
            self._handle.kept_callbacks.append(callback)  # until the client is destroyed

        self._handle.alone(apply)

    def set_retry_policy(self, budget_ms: int, decide: Optional[_callbacks.RetryDecision] = None) -> None:
        """Sets the client's own retry policy (budget 0: not set), with ``decide`` as for
        tav.set_retry_policy(). Refused while another call runs on the client."""
        self._set_policy(lib.tav_client_set_retry_policy, budget_ms, decide)

    def set_reconnection_policy(self, budget_ms: int, decide: Optional[_callbacks.RetryDecision] = None) -> None:
        """Same as set_retry_policy()."""
        self._set_policy(lib.tav_client_set_reconnection_policy, budget_ms, decide)

    # ---- requests ----

    def request(self, method: str, path: str, *, headers: Optional[Headers] = None, body: Body = b"",
                timeout: Optional[float] = None, retry_budget_ms: Optional[int] = None,
                reconnection_budget_ms: Optional[int] = None, report_errors: bool = False,
                progress: Optional[Progress] = None, timeout_ms: Optional[int] = None) -> Response:
        """Sends a request to ``path`` at the service's location with the client's
        authorisation, retries and time-outs, and returns the reply, whatever its status
        (``raise_for_status()`` raises for 4xx and 5xx).

        ``headers`` is a mapping or a list of ``(name, value)`` pairs. ``body`` is bytes or
        str (sent as UTF-8), or, streamed piece by piece, a binary file (sent from where it
        stands, again for every attempt) or an iterable of bytes (sent chunked, once).
        ``timeout`` limits each attempt, in seconds (``timeout_ms``, in milliseconds, is
        deprecated); a time-out raises tav.Timeout. ``retry_budget_ms`` sets the request's
        own retry budget, and ``reconnection_budget_ms`` its reconnection budget, which the
        library treats the same (give one of them). With ``report_errors`` an error the
        service itself raises comes back as an exception. ``progress(download_total,
        downloaded, upload_total, uploaded)`` is called during the transfer; returning True,
        or raising, aborts the request (tav.Aborted, or the exception raised)."""
        milliseconds = timeout_in_ms(timeout, timeout_ms, stacklevel=3)
        return self._exchange(method, path, headers, body, milliseconds, retry_budget_ms, reconnection_budget_ms,
                              report_errors, progress, None)

    def download(self, method: str, path: str, file: IO[bytes], *, headers: Optional[Headers] = None,
                 body: Body = b"", timeout: Optional[float] = None, retry_budget_ms: Optional[int] = None,
                 reconnection_budget_ms: Optional[int] = None, report_errors: bool = False,
                 progress: Optional[Progress] = None) -> Response:
        """As request(), but the body of a 2xx reply is written into the binary ``file``
        piece by piece as it arrives, and the Response's body stays empty; the body of any
        other reply is left in the Response, and nothing of it in the file. Should the reply
        come again (a retry), a seekable file is cut back to where it stood first."""
        sink = FileSink(file)
        milliseconds = timeout_in_ms(timeout, None, stacklevel=3)
        return self._exchange(method, path, headers, body, milliseconds, retry_budget_ms, reconnection_budget_ms,
                              report_errors, progress, sink)

    def _exchange(self, method: str, path: str, headers: Optional[Headers], body: Body, timeout_ms: Optional[int],
                  retry_budget_ms: Optional[int], reconnection_budget_ms: Optional[int], report_errors: bool,
                  progress: Optional[Progress], sink: Optional[FileSink]) -> Response:
        method_bytes, path_bytes = text(method, "method"), text(path, "path")
        source = BodySource(body) if is_stream(body) else None
        body_bytes = b"" if source is not None else data(body, "body")  # type: ignore[arg-type]
        pairs = _header_pairs(headers)
        if retry_budget_ms is not None and reconnection_budget_ms is not None:
            raise TypeError("give retry_budget_ms or reconnection_budget_ms, not both")
        budget = None if retry_budget_ms is None else unsigned(retry_budget_ms, "retry_budget_ms")
        reconnection = None if reconnection_budget_ms is None else unsigned(reconnection_budget_ms,
                                                                            "reconnection_budget_ms")
        callback = None if progress is None else _progress_callback(progress)
        roundtrip = lib.tav_client_http_roundtrip_ex if report_errors else lib.tav_client_http_roundtrip
        client = self._handle.enter()
        try:
            request = ctypes.c_void_p()
            call(lib.tav_http_request_alloc, method_bytes, path_bytes, body_bytes, len(body_bytes),
                 ctypes.byref(request))
            try:
                for name, value in pairs:
                    call(lib.tav_http_request_set_header, request, name, value)
                if timeout_ms is not None:
                    call(lib.tav_http_request_set_timeout, request, timeout_ms)
                if budget is not None:
                    call(lib.tav_http_request_set_retry_policy, request, budget, _callbacks.retry_callback(None), None)
                if reconnection is not None:
                    call(lib.tav_http_request_set_reconnection_policy, request, reconnection,
                         _callbacks.retry_callback(None), None)
                if callback is not None:
                    call(lib.tav_http_request_set_progress_callback, request, callback, None)
                if source is not None:
                    call(lib.tav_http_request_set_body_source, request, source.length, source.callback, None)
                if sink is not None:
                    call(lib.tav_http_request_set_response_sink, request, sink.callback, None)
                response = ctypes.c_void_p()
                try:
                    call(roundtrip, client, request, ctypes.byref(response))
                    return read_response(response, method, path)
                finally:
                    if response:  # also when Ctrl-C ended a call that had a reply
                        lib.tav_http_response_free(response)
            finally:
                lib.tav_http_request_free(request)
        finally:
            self._handle.leave()

    # ---- registration ----

    def register_basic(self, user: str, password: str, info: Union[str, RegisterInfo]) -> None:
        """Registers the agent with a user name and password at ``info`` (an address or a
        tav.RegisterInfo)."""
        record = _register_record(info)
        self._call(lib.tav_client_register_basic, text(user, "user"), text(password, "password"),
                   ctypes.byref(record))

    def register_totp(self, user: str, password: str, one_time_code: str, info: Union[str, RegisterInfo]) -> None:
        """Registers the agent with a user name, password and one-time code."""
        record = _register_record(info)
        self._call(lib.tav_client_register_totp, text(user, "user"), text(password, "password"),
                   text(one_time_code, "one_time_code"), ctypes.byref(record))

    def register_token(self, token: str, info: Union[str, RegisterInfo]) -> None:
        """Registers the agent with a user's bearer token."""
        record = _register_record(info)
        self._call(lib.tav_client_register_token, text(token, "token"), ctypes.byref(record))

    def register_refresh_token(self, refresh_token: str, client_id: str, server_url: str,
                               info: Union[str, RegisterInfo], user_id: Optional[str] = None) -> None:
        """Registers the agent with a refresh token (not in serverless mode)."""
        record = _register_record(info)
        self._call(lib.tav_client_register_refresh_token, text(refresh_token, "refresh_token"),
                   text(client_id, "client_id"), text(user_id, "user_id", optional=True),
                   text(server_url, "server_url"), ctypes.byref(record))

    def refresh_registration(self) -> None:
        """Asks the service to refresh the registration."""
        self._call(lib.tav_client_refresh_registration)

    def unregister_basic(self, user: str, password: str, force: bool = False) -> None:
        """Unregisters the agent with a user name and password."""
        self._call(lib.tav_client_unregister_basic, text(user, "user"), text(password, "password"), int(bool(force)))

    def unregister_totp(self, user: str, password: str, one_time_code: str, force: bool = False) -> None:
        """Unregisters the agent with a user name, password and one-time code."""
        self._call(lib.tav_client_unregister_totp, text(user, "user"), text(password, "password"),
                   text(one_time_code, "one_time_code"), int(bool(force)))

    def unregister_token(self, token: str, force: bool = False) -> None:
        """Unregisters the agent with a user's bearer token."""
        self._call(lib.tav_client_unregister_token, text(token, "token"), int(bool(force)))

    def unregister(self, force: bool = False) -> None:
        """Unregisters the agent with the client's own authorisation (not in serverless mode)."""
        self._call(lib.tav_client_unregister, int(bool(force)))

    @property
    def registration(self) -> Registration:
        """The agent's registration, read in one call."""
        out = ctypes.POINTER(RegistrationRecord)()
        self._call(lib.tav_client_get_registration, ctypes.byref(out))
        try:
            record = out.contents
            return Registration(bool(record.registered), ServerType(record.server_type),
                                *(value.decode("utf-8", "surrogateescape")
                                  for value in (record.server_address, record.cluster_id, record.tenant_id,
                                                record.tenant_uuid, record.zmq_gateway_address,
                                                record.zmq_gateway_public_key)))
        finally:
            lib.tav_registration_free(out)

    # ---- information ----

    def env(self, unit: Optional[str] = None) -> Optional[UnitEnv]:
        """The folders of ``unit``, by default the unit named by the unit name setting; None
        in serverless mode."""
        if unit is not None:
            return self._env_of(unit)
        out = ctypes.POINTER(UnitEnvRecord)()
        try:
            self._call(lib.tav_client_get_env, ctypes.byref(out))
            if not out:
                return None
            record = out.contents
            return UnitEnv(*(value.decode("utf-8", "surrogateescape") if value else ""
                             for value in (record.working_directory, record.library_directory,
                                           record.log_directory, record.temp_directory, record.config_directory)))
        finally:
            if out:  # also when Ctrl-C ended a call that had succeeded
                lib.tav_env_free(out)

    def _env_of(self, unit: str) -> Optional[UnitEnv]:
        # The export reads the process-wide unit name, which may not change while other
        # calls run; another unit's folders come from the service's endpoint directly.
        quoted = urllib.parse.quote(text(unit, "unit") or b"", safe="")
        if self.is_serverless:
            return None
        reply = self.request("GET", "/api/agent/v1/env?unit=" + quoted, report_errors=True)
        if reply.status // 100 != 2:
            raise BadResponse("the service answered %d for the folders of a unit" % reply.status,
                              http_status=reply.status)
        if reply.body in (b"", b"null"):
            return UnitEnv("", "", "", "", "")
        try:
            folders = reply.json()
        except ValueError:
            raise BadResponse("the folders of a unit are not JSON") from None
        if not isinstance(folders, dict):
            raise BadResponse("the folders of a unit are not a JSON object")
        names = ("workingDirectory", "libraryDirectory", "logDirectory", "tempDirectory", "configDirectory")
        texts: List[str] = [folders[name] if isinstance(folders.get(name), str) else "" for name in names]
        return UnitEnv(*texts)

    def upstream_status(self) -> UpstreamStatus:
        """The agent's link to the management server."""
        record = UpstreamStatusRecord()
        self._call(lib.tav_client_get_upstream_status, ctypes.byref(record))
        return UpstreamStatus(bool(record.online), bool(record.connected))

    def proxy(self) -> Proxy:
        """The proxy settings, through the client."""
        with self._handle.use() as client:
            return config._read_proxy(client)

    def set_proxy(self, http: Optional[str] = None, https: Optional[str] = None,
                  no_proxy: Optional[str] = None) -> None:
        """Changes the proxy settings through the client; None means ""."""
        with self._handle.use() as client:
            config._write_proxy(client, http, https, no_proxy)
