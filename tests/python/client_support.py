"""Helpers for the ControlClient tests: a running client against the scripted
peer, and the calls its on_call handler receives."""

from __future__ import annotations

import asyncio
import contextlib
import json
from typing import Any

import tavrin_control

WAIT = 5.0


def command_text(id_: str, verb: str, args: Any, *, module: str | None = "sip",
                 target: Any = None) -> str:
    """The exact text of a command frame as the client writes it."""
    frame = {"id": id_, "type": "command"}
    if module is not None:
        frame["module"] = module
    frame.update(verb=verb, target=target, args=args)
    return json.dumps(frame, separators=(",", ":"), sort_keys=False)


def call_command_text(id_: str, verb: str, args: Any, channel: str = "ch-1",
                      module: str | None = "sip") -> str:
    return command_text(id_, verb, args, module=module, target={"channel": channel})


class CallCatcher:
    """An on_call handler (plain, so it runs on a blocking-pool thread) that hands
    every Call to the test's loop."""

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        self.calls: asyncio.Queue[tavrin_control.Call] = asyncio.Queue()

    def __call__(self, call: tavrin_control.Call) -> None:
        self.loop.call_soon_threadsafe(self.calls.put_nowait, call)

    async def next(self, timeout: float = WAIT) -> tavrin_control.Call:
        return await asyncio.wait_for(self.calls.get(), timeout)

    async def none(self, within: float = 0.3) -> None:
        with contextlib.suppress(TimeoutError):
            call = await asyncio.wait_for(self.calls.get(), within)
            raise AssertionError(f"unexpected call {call!r}")


def client_for(peer, token: str = "secret", **options) -> tavrin_control.ControlClient:
    return tavrin_control.ControlClient("test-app", token, url=peer.url, **options)


async def wait_until(predicate, timeout: float = WAIT) -> None:
    """Polls `predicate` until it holds; fails after `timeout` seconds."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


async def bounded(awaitable, timeout: float = WAIT):
    return await asyncio.wait_for(awaitable, timeout)


@contextlib.asynccontextmanager
async def running(client: tavrin_control.ControlClient, peer=None, on_call=None):
    """Runs client.run() for the block; closes the client afterwards and
    waits (bounded) for run() to end.

    With `peer`, `on_call` is registered behind a probe: the client connects
    first, then the probe is registered (so that the connect installs no
    handler of its own) and run() started, and the block starts only once
    run() has installed its handlers. Probe calls, on channels named
    "probe-N", never reach `on_call`."""
    ready = asyncio.Event()
    if peer is not None:
        loop = asyncio.get_running_loop()

        def probed(call):
            if call.channel_id.startswith("probe-"):
                loop.call_soon_threadsafe(ready.set)
                return None
            return on_call(call) if on_call is not None else None

        await bounded(client.connect())
        client.on_call(probed)
    run = asyncio.ensure_future(client.run())
    try:
        if peer is not None:
            for i in range(100):
                await peer.stasis_start(f"probe-{i}")
                with contextlib.suppress(TimeoutError):
                    await asyncio.wait_for(ready.wait(), 0.05)
                    break
            assert ready.is_set(), "run() never installed its handlers"
        yield run
    finally:
        client.close()
        if not run.cancelled():  # a block may cancel run() itself
            with contextlib.suppress(Exception):
                await bounded(asyncio.shield(run))
        if not run.done():
            run.cancel()


async def call_from(peer, catcher: CallCatcher, channel: str = "ch-1", **fields):
    """Pushes a StasisStart on the peer's current connection and returns the
    Call that the client hands its handler."""
    await peer.stasis_start(channel, **fields)
    return await catcher.next()
