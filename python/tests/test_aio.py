"""tav.aio.Client: the methods as coroutines, and what cancelling a task does."""
import asyncio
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


def test_cancelling_a_request_aborts_its_transfer(agent):
    agent.script("/hang", hang=True)

    async def main():
        async with await tav.aio.Client.connect_sso(threads=1) as client:
            task = asyncio.ensure_future(client.request("GET", "/hang"))
            await wait_for(lambda: agent.requests("/hang"))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The transfer ended with the task: the pool's only thread is free again.
            assert (await client.request("GET", "/echo/after")).status == 200

    run(main())


def test_cancelling_another_method_waits_for_its_call(agent):
    agent.script("/api/agent/v1/id", pass_through=True, delay_ms=300)

    async def main():
        async with await tav.aio.Client.connect_sso(threads=1) as client:
            task = asyncio.ensure_future(client.server_id())
            await wait_for(lambda: agent.requests("/api/agent/v1/id"))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert len(agent.requests("/api/agent/v1/id")) == 1

    run(main())
