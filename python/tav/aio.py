"""tav.aio.Client: the client's methods for asyncio code.

The library blocks, so each call runs on a thread of the client's own pool and the coroutine
awaits it. Cancelling a task that awaits request() aborts that request's transfer through
its progress callback (within about a second, the interval at which libcurl reports
progress; a request waiting between two attempts ends when the next one starts) and
CancelledError is raised once the transfer has ended. The other methods cannot be ended one
by one: a cancelled task waits for the call to return (its exchanges are bounded by the
retry budget and the time-outs), drops the result and raises CancelledError. So no
transfer keeps running after the cancelled task is done.

    async with await tav.aio.Client.connect_sso() as client:
        reply = await client.request("GET", "/echo/hello")
"""
import asyncio
import concurrent.futures
import functools
import threading
from typing import Any, Callable, Optional, Type, TypeVar, Union

from . import client as _sync
from ._callbacks import RetryDecision
from .errors import InvalidArgument
from .keypair import KeyPair
from .records import Proxy, Registration, UnitEnv, UpstreamStatus
from .response import Response

__all__ = ["Client"]

AsyncClientType = TypeVar("AsyncClientType", bound="Client")
_Result = TypeVar("_Result")

DEFAULT_THREADS = 8


async def _wait_out(future: "asyncio.Future[_Result]", on_cancel: Optional[Callable[[], None]] = None) -> _Result:
    """Awaits a call on the pool; when cancelled, runs ``on_cancel`` and waits until the call
    returned before the task ends."""
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        if on_cancel is not None:
            on_cancel()
        try:
            await future
        except BaseException:  # the result is dropped: the task was cancelled
            pass
        raise


class Client:
    """An asyncio client around a tav.Client, with a pool of ``threads`` threads. Make one
    with ``await Client.connect_sso()`` (or another connect_* class method); close it with
    ``await client.close()`` or ``async with``. See the module for what cancellation does."""

    def __init__(self, client: _sync.Client, threads: int = DEFAULT_THREADS) -> None:
        self.sync: _sync.Client = client
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="tav")

    def _submit(self, call: Callable[[], _Result]) -> "asyncio.Future[_Result]":
        if self.sync.closed:
            raise InvalidArgument("the client is closed")
        return asyncio.get_running_loop().run_in_executor(self._pool, call)

    async def _run(self, function: Callable[..., _Result], *arguments: Any, **keywords: Any) -> _Result:
        return await _wait_out(self._submit(functools.partial(function, *arguments, **keywords)))

    @classmethod
    async def _connect(cls: Type[AsyncClientType], connect: Callable[..., _sync.Client], *arguments: Any,
                       threads: int = DEFAULT_THREADS) -> AsyncClientType:
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        try:
            future = asyncio.get_running_loop().run_in_executor(pool, functools.partial(connect, *arguments))
            try:
                client = await asyncio.shield(future)
            except asyncio.CancelledError:
                # A connect cannot be ended early: wait for it, and close what it made.
                try:
                    (await future).close()
                except BaseException:
                    pass
                raise
        finally:
            pool.shutdown(wait=False)
        return cls(client, threads)

    @classmethod
    async def connect_sso(cls: Type[AsyncClientType], *, threads: int = DEFAULT_THREADS) -> AsyncClientType:
        """Connects with single sign-on."""
        return await cls._connect(_sync.Client.connect_sso, threads=threads)

    @classmethod
    async def connect_basic(cls: Type[AsyncClientType], user: str, password: str, *,
                            threads: int = DEFAULT_THREADS) -> AsyncClientType:
        """Connects with a user name and password."""
        return await cls._connect(_sync.Client.connect_basic, user, password, threads=threads)

    @classmethod
    async def connect_token(cls: Type[AsyncClientType], token: str, *,
                            threads: int = DEFAULT_THREADS) -> AsyncClientType:
        """Connects with a bearer token."""
        return await cls._connect(_sync.Client.connect_token, token, threads=threads)

    @classmethod
    async def connect_oauth2(cls: Type[AsyncClientType], client_id: str, client_secret: str, *,
                             threads: int = DEFAULT_THREADS) -> AsyncClientType:
        """Connects with OAuth2 client credentials."""
        return await cls._connect(_sync.Client.connect_oauth2, client_id, client_secret, threads=threads)

    @classmethod
    async def connect_keypair(cls: Type[AsyncClientType], keypair: Optional[KeyPair] = None, *,
                              threads: int = DEFAULT_THREADS) -> AsyncClientType:
        """Connects with an RSA key pair (None: the service's shared key pair of the unit)."""
        return await cls._connect(_sync.Client.connect_keypair, keypair, threads=threads)

    async def close(self) -> None:
        """Closes the client (as tav.Client.close() does) and ends its threads."""
        self.sync.close()
        await asyncio.get_running_loop().run_in_executor(None, functools.partial(self._pool.shutdown, wait=True))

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
                      body: _sync.Body = b"", timeout_ms: Optional[int] = None,
                      retry_budget_ms: Optional[int] = None, report_errors: bool = False,
                      progress: Optional[_sync.Progress] = None) -> Response:
        """tav.Client.request(); cancelling the task aborts the transfer (see the module)."""
        cancelled = threading.Event()

        def report(download_total: int, downloaded: int, upload_total: int, uploaded: int) -> Optional[bool]:
            if cancelled.is_set():
                return True
            return progress(download_total, downloaded, upload_total, uploaded) if progress else None

        call = functools.partial(self.sync.request, method, path, headers=headers, body=body, timeout_ms=timeout_ms,
                                 retry_budget_ms=retry_budget_ms, report_errors=report_errors, progress=report)
        # The next progress report after a cancel aborts the transfer.
        return await _wait_out(self._submit(call), cancelled.set)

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
