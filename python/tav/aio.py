"""tav.aio.Client: the client's methods for asyncio code.

The library blocks, so each call runs on a thread of the client's own pool and the coroutine
awaits it. By default the pool has as many threads as the library lets requests run at once
(tav.set_max_concurrent_requests(), 32 by default): more would only wait at the library's
limit. ``threads=`` on a connect class method sets another number.

Cancelling a task aborts the call it awaits at once, whatever the call waits for (a reply, a
connect's next attempt, a key-set fetch, the limit of concurrent requests): every pool thread
has an abort handle of libtav bound to it. CancelledError is raised once the call has ended,
so no transfer keeps running after the cancelled task is done.

    async with tav.aio.Client.connect_sso() as client:
        reply = await client.request("GET", "/echo/hello")

A connect class method returns an object that can be awaited for the client, as in
``client = await tav.aio.Client.connect_sso()``, or used in ``async with``, which closes the
client when the block ends.
"""
import asyncio
import functools
from typing import Any, Awaitable, Callable, Coroutine, Generator, Generic, IO, Optional, Type, TypeVar, Union

from . import _workers, settings
from . import client as _sync
from ._callbacks import RetryDecision
from .errors import InvalidArgument
from .keypair import KeyPair
from .records import Proxy, Registration, UnitEnv, UpstreamStatus
from .response import Response

__all__ = ["Client"]

AsyncClientType = TypeVar("AsyncClientType", bound="Client")
_Result = TypeVar("_Result")


async def _wait_out(future: "asyncio.Future[_Result]", slot: _workers.Slot) -> _Result:
    """Awaits a call on the pool; when cancelled, aborts it and waits until it has ended
    before the task ends."""
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        slot.end()
        try:
            await future
        except BaseException:  # the result is dropped: the task was cancelled
            pass
        raise


def _run_on(pool: _workers.Pool, function: Callable[..., _Result], *arguments: Any) -> Awaitable[_Result]:
    slot = _workers.Slot()
    future = asyncio.get_running_loop().run_in_executor(pool.executor, lambda: slot.run(function, *arguments))
    return _wait_out(future, slot)


class Connecting(Generic[AsyncClientType]):
    """What a connect class method returns: await it for the client, or use it in ``async
    with``, which gives the client and closes it when the block ends."""

    def __init__(self, connect: Callable[[], Coroutine[Any, Any, AsyncClientType]]) -> None:
        self._connect = connect
        self._client: Optional[AsyncClientType] = None

    def __await__(self) -> Generator[Any, None, AsyncClientType]:
        return self._connect().__await__()

    async def __aenter__(self) -> AsyncClientType:
        self._client = await self._connect()
        return self._client

    async def __aexit__(self, *exc_info: Any) -> None:
        client, self._client = self._client, None
        if client is not None:
            await client.close()


class Client:
    """An asyncio client around a tav.Client, with a pool of threads. Make one with a
    connect_* class method (see the module); close it with ``await client.close()`` or
    ``async with``."""

    sync: _sync.Client
    _pool: _workers.Pool

    def __init__(self, client: _sync.Client, threads: Optional[int] = None) -> None:
        self.sync = client
        self._pool = _workers.Pool(_threads(threads), "tav")

    @classmethod
    def _adopt(cls: Type[AsyncClientType], client: _sync.Client, pool: _workers.Pool) -> AsyncClientType:
        adopted = cls.__new__(cls)
        adopted.sync = client
        adopted._pool = pool
        return adopted

    async def _run(self, function: Callable[..., _Result], *arguments: Any) -> _Result:
        if self.sync.closed:
            raise InvalidArgument("the client is closed")
        return await _run_on(self._pool, function, *arguments)

    @classmethod
    def _connecting(cls: Type[AsyncClientType], connect: Callable[..., _sync.Client], *arguments: Any,
                    threads: Optional[int]) -> Connecting[AsyncClientType]:
        count = _threads(threads)

        async def run() -> AsyncClientType:
            pool = _workers.Pool(count, "tav")
            try:
                client = await _run_on(pool, connect, *arguments)
            except BaseException:
                pool.executor.shutdown(wait=False)
                raise
            return cls._adopt(client, pool)

        return Connecting(run)

    @classmethod
    def connect_sso(cls: Type[AsyncClientType], *, threads: Optional[int] = None) -> Connecting[AsyncClientType]:
        """Connects with single sign-on."""
        return cls._connecting(_sync.Client.connect_sso, threads=threads)

    @classmethod
    def connect_basic(cls: Type[AsyncClientType], user: str, password: str, *,
                      threads: Optional[int] = None) -> Connecting[AsyncClientType]:
        """Connects with a user name and password."""
        return cls._connecting(_sync.Client.connect_basic, user, password, threads=threads)

    @classmethod
    def connect_token(cls: Type[AsyncClientType], token: str, *,
                      threads: Optional[int] = None) -> Connecting[AsyncClientType]:
        """Connects with a bearer token."""
        return cls._connecting(_sync.Client.connect_token, token, threads=threads)

    @classmethod
    def connect_oauth2(cls: Type[AsyncClientType], client_id: str, client_secret: str, *,
                       threads: Optional[int] = None) -> Connecting[AsyncClientType]:
        """Connects with OAuth2 client credentials."""
        return cls._connecting(_sync.Client.connect_oauth2, client_id, client_secret, threads=threads)

    @classmethod
    def connect_keypair(cls: Type[AsyncClientType], keypair: Optional[KeyPair] = None, *,
                        threads: Optional[int] = None) -> Connecting[AsyncClientType]:
        """Connects with an RSA key pair (None: the service's shared key pair of the unit)."""
        return cls._connecting(_sync.Client.connect_keypair, keypair, threads=threads)

    async def close(self) -> None:
        """Closes the client (as tav.Client.close() does) and ends its threads."""
        self.sync.close()
        await asyncio.get_running_loop().run_in_executor(None, functools.partial(self._pool.executor.shutdown,
                                                                                 wait=True))

    async def __aenter__(self: AsyncClientType) -> AsyncClientType:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    @property
    def closed(self) -> bool:
        """True once close() ran."""
        return self.sync.closed

    @property
    def is_serverless(self) -> bool:
        """True for the serverless client (no request is made)."""
        return self.sync.is_serverless

    @property
    def server_location(self) -> str:
        """The service's base address (no request is made)."""
        return self.sync.server_location

    async def request(self, method: str, path: str, *, headers: Optional[_sync.Headers] = None,
                      body: _sync.Body = b"", timeout: Optional[float] = None,
                      retry_budget_ms: Optional[int] = None, reconnection_budget_ms: Optional[int] = None,
                      report_errors: bool = False, progress: Optional[_sync.Progress] = None,
                      timeout_ms: Optional[int] = None) -> Response:
        """tav.Client.request(); cancelling the task aborts the transfer (see the module)."""
        milliseconds = _sync.timeout_in_ms(timeout, timeout_ms, stacklevel=3)
        return await self._run(functools.partial(self.sync._exchange, method, path, headers, body, milliseconds,
                                                 retry_budget_ms, reconnection_budget_ms, report_errors, progress,
                                                 None))

    async def download(self, method: str, path: str, file: IO[bytes], *, headers: Optional[_sync.Headers] = None,
                       body: _sync.Body = b"", timeout: Optional[float] = None,
                       retry_budget_ms: Optional[int] = None, reconnection_budget_ms: Optional[int] = None,
                       report_errors: bool = False, progress: Optional[_sync.Progress] = None) -> Response:
        """tav.Client.download(); the file is written on a pool thread."""
        return await self._run(functools.partial(self.sync.download, method, path, file, headers=headers, body=body,
                                                 timeout=timeout, retry_budget_ms=retry_budget_ms,
                                                 reconnection_budget_ms=reconnection_budget_ms,
                                                 report_errors=report_errors, progress=progress))

    async def ping(self) -> None:
        """tav.Client.ping()."""
        await self._run(self.sync.ping)

    async def reconnect(self) -> None:
        """tav.Client.reconnect()."""
        await self._run(self.sync.reconnect)

    async def abort_all(self) -> None:
        """tav.Client.abort_all()."""
        await self._run(self.sync.abort_all)

    async def notify_ready(self, port: int, host: Optional[str] = None) -> None:
        """tav.Client.notify_ready()."""
        await self._run(self.sync.notify_ready, port, host)

    async def server_id(self) -> str:
        """tav.Client.server_id (a request)."""
        return await self._run(lambda: self.sync.server_id)

    async def oauth2_client_id(self) -> str:
        """tav.Client.oauth2_client_id."""
        return await self._run(lambda: self.sync.oauth2_client_id)

    async def oauth2_client_secret(self) -> str:
        """tav.Client.oauth2_client_secret (a secret)."""
        return await self._run(lambda: self.sync.oauth2_client_secret)

    async def token(self, scope: Optional[str] = None) -> str:
        """tav.Client.token()."""
        return await self._run(self.sync.token, scope)

    async def global_token(self, scope: Optional[str] = None) -> str:
        """tav.Client.global_token()."""
        return await self._run(self.sync.global_token, scope)

    async def verify(self, token: Union[str, bytes], scope: Union[None, str, _sync.ScopeCheck] = None) -> None:
        """tav.Client.verify(); a scope callable runs on a pool thread."""
        await self._run(self.sync.verify, token, scope)

    async def set_key_cache(self, max_age_ms: int) -> None:
        """tav.Client.set_key_cache()."""
        await self._run(self.sync.set_key_cache, max_age_ms)

    async def set_token_cache(self, refresh_before: float) -> None:
        """tav.Client.set_token_cache()."""
        await self._run(self.sync.set_token_cache, refresh_before)

    async def on_token_change(self, callback: Optional[_sync.TokenChange]) -> None:
        """tav.Client.on_token_change(); ``callback`` runs on the pool thread whose call
        obtained the token, not in the event loop."""
        await self._run(self.sync.on_token_change, callback)

    async def set_key_cache_grace(self, seconds: float) -> None:
        """tav.Client.set_key_cache_grace()."""
        await self._run(self.sync.set_key_cache_grace, seconds)

    async def set_retry_policy(self, budget_ms: int, decide: Optional[RetryDecision] = None) -> None:
        """tav.Client.set_retry_policy(); ``decide`` runs on a pool thread."""
        await self._run(self.sync.set_retry_policy, budget_ms, decide)

    async def set_reconnection_policy(self, budget_ms: int, decide: Optional[RetryDecision] = None) -> None:
        """tav.Client.set_reconnection_policy()."""
        await self._run(self.sync.set_reconnection_policy, budget_ms, decide)

    async def register_basic(self, user: str, password: str, info: Union[str, _sync.RegisterInfo]) -> None:
        """tav.Client.register_basic()."""
        await self._run(self.sync.register_basic, user, password, info)

    async def register_totp(self, user: str, password: str, one_time_code: str,
                            info: Union[str, _sync.RegisterInfo]) -> None:
        """tav.Client.register_totp()."""
        await self._run(self.sync.register_totp, user, password, one_time_code, info)

    async def register_token(self, token: str, info: Union[str, _sync.RegisterInfo]) -> None:
        """tav.Client.register_token()."""
        await self._run(self.sync.register_token, token, info)

    async def register_refresh_token(self, refresh_token: str, client_id: str, server_url: str,
                                     info: Union[str, _sync.RegisterInfo], user_id: Optional[str] = None) -> None:
        """tav.Client.register_refresh_token()."""
        await self._run(self.sync.register_refresh_token, refresh_token, client_id, server_url, info, user_id)

    async def refresh_registration(self) -> None:
        """tav.Client.refresh_registration()."""
        await self._run(self.sync.refresh_registration)

    async def unregister_basic(self, user: str, password: str, force: bool = False) -> None:
        """tav.Client.unregister_basic()."""
        await self._run(self.sync.unregister_basic, user, password, force)

    async def unregister_totp(self, user: str, password: str, one_time_code: str, force: bool = False) -> None:
        """tav.Client.unregister_totp()."""
        await self._run(self.sync.unregister_totp, user, password, one_time_code, force)

    async def unregister_token(self, token: str, force: bool = False) -> None:
        """tav.Client.unregister_token()."""
        await self._run(self.sync.unregister_token, token, force)

    async def unregister(self, force: bool = False) -> None:
        """tav.Client.unregister()."""
        await self._run(self.sync.unregister, force)

    async def registration(self) -> Registration:
        """tav.Client.registration."""
        return await self._run(lambda: self.sync.registration)

    async def env(self, unit: Optional[str] = None) -> Optional[UnitEnv]:
        """tav.Client.env()."""
        return await self._run(self.sync.env, unit)

    async def upstream_status(self) -> UpstreamStatus:
        """tav.Client.upstream_status()."""
        return await self._run(self.sync.upstream_status)

    async def proxy(self) -> Proxy:
        """tav.Client.proxy()."""
        return await self._run(self.sync.proxy)

    async def set_proxy(self, http: Optional[str] = None, https: Optional[str] = None,
                        no_proxy: Optional[str] = None) -> None:
        """tav.Client.set_proxy()."""
        await self._run(self.sync.set_proxy, http, https, no_proxy)

    def __repr__(self) -> str:
        return "<tav.aio.Client%s>" % (" closed" if self.closed else "")


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return settings.max_concurrent_requests()
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("threads must be an int, not %s" % type(threads).__name__)
    if threads < 1:
        raise InvalidArgument("threads must be at least 1, not %d" % threads)
    return threads
