"""Helpers over the test-only module _tavrin_probe_verbs: Calls whose
transport records each command and answers with a scripted reply."""

import asyncio

import pytest

vp = pytest.importorskip("_tavrin_probe_verbs", reason="the test-only probe module is not built")

WAIT = 5.0


def make_call(channel_id="c1"):
    return vp.make_call(channel_id)


async def send(call, method, *args, **kwargs):
    """Awaits call.method(*args, **kwargs); returns (the one command sent, the
    awaitable's value)."""
    value = await asyncio.wait_for(getattr(call, method)(*args, **kwargs), WAIT)
    commands = vp.sent(call)
    assert len(commands) == 1, commands
    return commands[0], value


async def sent_args(call, method, *args, **kwargs):
    """The argument object that call.method(*args, **kwargs) sends."""
    command, _ = await send(call, method, *args, **kwargs)
    return command["args"]


def refused(call, method, args, kwargs, error, message):
    """call.method(*args, **kwargs) raises `error` with exactly `message` (or,
    for None, any message) at the call, and sends nothing."""
    with pytest.raises(error) as raised:
        getattr(call, method)(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert vp.sent(call) == []
    return raised.value
