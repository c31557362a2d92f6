"""Frames that had reached the application's socket when a command could no
longer be written (the link was reset, or closed without a Close frame) still
reach their Call, on a ControlClient connection and on a ControlServer's
per-call connection alike; and every command gets an outcome."""

import asyncio
import contextlib

import pytest

from tavrin_control import ControlError, ControlServer

from client_support import CallCatcher, bounded, call_from, client_for, running
from peer import Answer, dial_call, event_frame

SMALL = 200
BIG = 8 * 1024 * 1024
ROUNDS = 3


def frames_for(channel):
    """A large event, then SMALL numbered ones, for one call."""
    big = event_frame("Big", channel=channel, payload={"blob": "x" * BIG})
    return [big] + [event_frame("ChannelDtmfReceived", channel=channel, payload={"n": i})
                    for i in range(SMALL)]


async def read_all(call):
    """What the call reads up to its end: "big" and the numbers."""
    read = []
    while (event := await call.next_event()) is not None:
        read.append("big" if event["kind"] == "Big" else event["payload"]["n"])
    return read


async def commands_every_millisecond(send, stop):
    """Sends one command a millisecond until `stop` is set; yields how many
    did not get an outcome (a reply or an error) within 2 s of the stop."""
    sent = []
    while not stop.is_set():
        sent.append(asyncio.ensure_future(send()))
        await asyncio.sleep(0.001)
    if not sent:
        return 0
    done, pending = await asyncio.wait(sent, timeout=2)
    for future in pending:
        future.cancel()
    for future in done:
        if future.exception() is not None and not isinstance(future.exception(), ControlError):
            raise future.exception()
    return len(pending)


async def feed_then_end(connection, channel, end):
    """Sends the frames, waits until the application's kernel has
    acknowledged every byte, then ends the connection without a Close frame.
    Meanwhile the commands get no reply: replies written every millisecond
    would keep bytes unacknowledged at nearly every look on a slow machine,
    and the commands still in flight are the writes that meet the dead link.
    Commands on a later connection are answered again."""
    connection.script.always("ping", Answer.silence())
    try:
        connection.burst(frames_for(channel))
        await connection.wait_acknowledged(timeout=10)
        connection.end_tcp(end)
    finally:
        connection.script.always("ping", Answer.ok())


async def check_round(round_, call, send, feed_and_end):
    """One round: while `call` reads to its end and `send` issues a command a
    millisecond, `feed_and_end()` sends the frames and ends the link. The call
    must read every frame, in order, and every command get an outcome."""
    reading = asyncio.ensure_future(read_all(call))
    stop = asyncio.Event()
    flow = asyncio.ensure_future(commands_every_millisecond(send, stop))
    try:
        await asyncio.sleep(0.02)  # commands are flowing
        await feed_and_end()
        read = await bounded(asyncio.shield(reading), 10)
    finally:
        stop.set()
        unanswered = await flow
        reading.cancel()
    assert read == ["big", *range(SMALL)], f"round {round_}: read {len(read)} of {SMALL + 1} frames"
    assert unanswered == 0, f"round {round_}: {unanswered} commands had no outcome"


@pytest.mark.parametrize("end", ["reset", "drop"])
async def test_a_client_call_reads_every_frame_received_before_a_write_failed(control_peer, end):
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=50, reply_timeout_ms=10000)
    async with running(client, control_peer, catcher):
        for round_ in range(ROUNDS):
            channel = f"big-{round_}"
            call = await call_from(control_peer, catcher, channel)
            # The resync on the next connection lists nothing: the call ends
            # once it has read everything.
            await check_round(round_, call, lambda: client.command("ping"),
                              lambda: feed_then_end(control_peer.current, channel, end))
            await control_peer.next_command(verb="resync", timeout=5)


@pytest.mark.parametrize("end", ["reset", "drop"])
async def test_a_server_call_reads_every_frame_received_before_a_write_failed(end):
    catcher = CallCatcher()
    server = ControlServer("test-app", "secret", "127.0.0.1:0")
    server.on_call(catcher)
    addr = await bounded(server.bind())
    serving = asyncio.ensure_future(server.serve())
    dialed = []
    try:
        for round_ in range(ROUNDS):
            channel = f"big-{round_}"
            connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret")
            dialed.append(connection)
            await connection.stasis_start(channel)
            call = await catcher.next()
            # A per-call connection's call ends with its connection.
            await check_round(round_, call, lambda: call.command("ping"),
                              lambda: feed_then_end(connection, channel, end))
    finally:
        server.close()
        serving.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await bounded(serving)
        for connection in dialed:
            connection.reader.cancel()
