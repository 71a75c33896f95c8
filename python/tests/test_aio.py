"""tav.aio.Client: the methods as coroutines, and what cancelling a task does."""
import asyncio
import logging
import threading
import time

import pytest

import tav
import tav.aio

_WAIT_S = 30


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, _WAIT_S))


async def wait_for(condition):
    deadline = time.monotonic() + _WAIT_S
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        await asyncio.sleep(0.01)


def test_methods_run_as_coroutines(agent):
    async def main():
        async with await tav.aio.Client.connect_sso() as client:
            await client.ping()
            token = await client.token("t1:agent")
            await client.verify(token, "t1")
            replies = await asyncio.gather(*(client.request("GET", "/echo/a%d" % n) for n in range(10)))
            assert [reply.status for reply in replies] == [200] * 10
            assert await client.server_id() == agent.ready["agent_id"]
            assert (await client.registration()).registered is False
            assert (await client.env()).working_directory.endswith("/units/unit-a/work")
            assert client.server_location == agent.location and not client.is_serverless
        assert client.closed
        with pytest.raises(tav.InvalidArgument):
            await client.ping()

    run(main())


def test_kept_tokens_as_coroutines(agent):
    async def main():
        async with await tav.aio.Client.connect_sso() as client:
            await client.set_token_cache(60)
            scopes = []
            await client.on_token_change(lambda scope, token, expires_at: scopes.append(scope))
            tokens = await asyncio.gather(*(client.token("t1") for _ in range(8)))
            assert len(set(tokens)) == 1 and scopes == ["t1"]  # one caller obtained it
            await client.set_key_cache_grace(1)

    run(main())


def test_the_connect_functions_can_be_used_with_async_with_as_the_sync_ones_can(agent):
    async def main():
        async with tav.aio.Client.connect_sso() as client:
            await client.ping()
            assert (await client.request("GET", "/echo/a")).status_code == 200
        assert client.closed
        awaited = await tav.aio.Client.connect_sso()
        await awaited.close()

    run(main())


def test_by_default_as_many_requests_run_at_once_as_the_library_allows(agent):
    agent.script("/hang*", hang=True)

    async def main():
        async with tav.aio.Client.connect_sso() as client:
            # The library's default limit is 32; 20 of them would wait in a pool of 8.
            tasks = [asyncio.ensure_future(client.request("GET", "/hang/%d" % n)) for n in range(20)]
            await wait_for(lambda: len(agent.requests("/hang")) == 20)
            for task in tasks:
                task.cancel()
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(outcome, asyncio.CancelledError) for outcome in outcomes)
            assert (await client.request("GET", "/echo/after")).status == 200

    run(main())


def test_threads_sets_how_many_calls_run_at_once(agent):
    agent.script("/hang*", hang=True)

    async def main():
        async with tav.aio.Client.connect_sso(threads=1) as client:
            first = asyncio.ensure_future(client.request("GET", "/hang/1"))
            second = asyncio.ensure_future(client.request("GET", "/hang/2"))
            await wait_for(lambda: agent.requests("/hang"))
            assert [r["target"] for r in agent.requests("/hang")] == ["/hang/1"]
            first.cancel()
            await wait_for(lambda: len(agent.requests("/hang")) == 2)
            second.cancel()
            await asyncio.gather(first, second, return_exceptions=True)
        with pytest.raises(tav.InvalidArgument):
            tav.aio.Client.connect_sso(threads=0)

    run(main())


@pytest.mark.parametrize("method", ["request", "server_id", "connect"])
def test_cancelling_a_task_aborts_its_call_at_once(agent, method):
    agent.script("/hang", hang=True)
    agent.script("/api/agent/v1/id", hang=True)

    async def main():
        if method == "connect":
            tav.set_ipc_path(agent.socket_path + ".missing")
            tav.set_reconnection_policy(600000)  # only the cancellation ends it in time
            waiting = threading.Event()
            seen = logging.Handler()
            seen.emit = lambda record: record.getMessage().startswith("retrying in ") and waiting.set()
            logger = logging.getLogger("tav")
            level = logger.level
            logger.addHandler(seen)
            tav.log_to_python(logging.INFO)
            try:
                connecting = asyncio.ensure_future(tav.aio.Client.connect_sso())
                await wait_for(waiting.is_set)
            finally:
                logger.removeHandler(seen)
                logger.setLevel(level)
                tav.set_log_level(0)
            connecting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await connecting
            return
        async with tav.aio.Client.connect_sso(threads=1) as client:
            call = client.request("GET", "/hang") if method == "request" else client.server_id()
            task = asyncio.ensure_future(call)
            await wait_for(lambda: agent.requests("/hang") or agent.requests("/api/agent/v1/id"))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The call ended with the task: the pool's only thread is free again.
            assert (await client.request("GET", "/echo/after")).status == 200

    run(main())
