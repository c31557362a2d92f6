"""ControlClient's first connect and run loop under cancellation and stops:
an attempt that is given up or stopped leaves no connection behind and no
stop for a later connect, a stop ends a connect that hangs, and one client
has one run loop."""

import asyncio
import contextlib
import os
import random

import pytest

from tavrin_control import ControlClient, ControlError

from client_support import bounded, client_for, wait_until
from peer import Answer, Upgrade

CLOSED = "^control connection is closed$"

# The first uses of a client: each connects first.
FIRST_USES = {
    "connect": lambda client: client.connect(),
    "command": lambda client: client.command("ping"),
    "describe": lambda client: client.describe(),
    "originate": lambda client: client.originate("o-1", to="sip:b", media=True),
    "run": lambda client: client.run(),
}


async def ends_stopped(use, pending):
    """A first use ended by a stop: a run returns, as it does once connected;
    the others fail with "control connection is closed"."""
    if use == "run":
        assert await bounded(pending, 2) == ()
    else:
        with pytest.raises(ControlError, match=CLOSED):
            await bounded(pending, 2)


def open_connections(peer):
    return [c for c in peer.connections if not c.closed.is_set()]


def descriptor_count():
    return len(os.listdir("/proc/self/fd"))


async def warmed_descriptor_count(peer):
    """The descriptors in use once a client has connected and closed, so
    that what the runtime opens on first use is in the baseline."""
    client = client_for(peer)
    await bounded(client.connect())
    client.close()
    await wait_until(lambda: not open_connections(peer))
    return descriptor_count()


class SilentListener:
    """A TCP listener on 127.0.0.1 that accepts and never answers."""

    def __init__(self):
        self.accepted = []  # an Event per connection, set when the client has closed it
        self.writers = []
        self.server = None

    async def start(self, port=0):
        self.server = await asyncio.start_server(self._hold, "127.0.0.1", port)
        return self.server.sockets[0].getsockname()[1]

    async def _hold(self, reader, writer):
        ended = asyncio.Event()
        self.accepted.append(ended)
        self.writers.append(writer)
        with contextlib.suppress(Exception):
            await reader.read()
        ended.set()

    async def stop(self):
        self.server.close()
        for writer in self.writers:
            writer.transport.abort()
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(self.server.wait_closed(), 2)


@contextlib.asynccontextmanager
async def silent_listener(port=0):
    listener = SilentListener()
    port = await listener.start(port)
    try:
        yield port, listener.accepted
    finally:
        await listener.stop()


# ---- an attempt given up by its caller ----

@pytest.mark.parametrize("use", FIRST_USES)
async def test_a_first_use_cancelled_during_hello_leaves_no_connection(control_peer, use):
    control_peer.answer("hello", Answer.silence())
    client = client_for(control_peer)
    pending = asyncio.ensure_future(FIRST_USES[use](client))
    hello = await control_peer.next_command("hello")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await hello.connection.wait_closed(2)
    # Nothing of it stays: the next use connects afresh and works.
    assert await bounded(client.command("ping")) is None
    assert len(control_peer.connections) == 2
    assert control_peer.commands("hello")[1].id == "c-1"
    client.close()


async def median_connect_time(peer, rounds=5):
    loop = asyncio.get_running_loop()
    times = []
    for _ in range(rounds):
        client = client_for(peer)
        started = loop.time()
        await bounded(client.connect())
        times.append(loop.time() - started)
        client.close()
    return sorted(times)[rounds // 2]


def answer_hello_late(peer):
    # Every hello is answered 4 ms late, so that cancels and stops at random
    # moments land before, during and after the reply.
    peer.always("hello", lambda command: Answer.ok(
        {"app": "test-app", "protocol": 1, "subprotocol": "tavrin-control.v1"}, delay=0.004))


async def test_connects_cancelled_at_any_moment_leave_no_connection(control_peer):
    # The hello reply comes after a short delay; the cancels land before,
    # during and after it.
    answer_hello_late(control_peer)
    rng = random.Random(22)
    baseline = await warmed_descriptor_count(control_peer)
    # The limits range from well before to well past a whole connect, as long
    # as one takes on this interpreter and machine.
    connect_time = await median_connect_time(control_peer)
    cancelled = 0
    for _ in range(60):
        client = client_for(control_peer)
        try:
            await asyncio.wait_for(client.connect(), rng.uniform(0.05, 1.6) * connect_time)
        except TimeoutError:
            cancelled += 1
        client.close()
    assert 0 < cancelled < 60, "the rounds did not straddle the hello"
    await wait_until(lambda: not open_connections(control_peer))
    await wait_until(lambda: descriptor_count() <= baseline + 2)


# ---- a stop during the first connect ----

@pytest.mark.parametrize("ending", ["cancelled", "failed"])
async def test_a_stop_during_a_first_connect_does_not_outlive_it(control_peer, ending):
    if ending == "cancelled":
        control_peer.answer("hello", Answer.silence())
    else:
        control_peer.answer("hello", Answer.refuse("forbidden", "no", delay=0.2))
    client = client_for(control_peer)
    connecting = asyncio.ensure_future(client.originate("o-1", to="sip:b", media=True))
    await control_peer.next_command("hello")
    client.close()
    if ending == "cancelled":
        connecting.cancel()
    with contextlib.suppress(asyncio.CancelledError, ControlError):
        await bounded(connecting)
    # The next first use opens a client of its own that the stop does not touch.
    assert (await bounded(client.originate("o-2", to="sip:b", media=True)))["channel"] == "o-2"
    originates = control_peer.commands("originate")
    assert len(originates) == 1 and '"channel":"o-2"' in originates[0].text
    client.close()


STAGES = ["tcp", "upgrade", "hello"]


@pytest.mark.parametrize("stop", ["close", "shutdown"])
@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("use", ["connect", "command", "run"])
async def test_a_stop_ends_a_hanging_first_connect_at_once(control_peer, stage, stop, use):
    async with silent_listener() as (port, accepted):
        if stage == "tcp":
            client = ControlClient("test-app", "secret", url=f"ws://127.0.0.1:{port}/control/ws")
        else:
            client = client_for(control_peer)
            if stage == "upgrade":
                control_peer.upgrade(Upgrade.hang())
            else:
                control_peer.answer("hello", Answer.silence())
        pending = asyncio.ensure_future(FIRST_USES[use](client))
        if stage == "tcp":
            await wait_until(lambda: accepted)
        elif stage == "upgrade":
            await control_peer.next_request()
        else:
            await control_peer.next_command("hello")
        await asyncio.sleep(0.05)
        assert not pending.done()
        getattr(client, stop)()
        await ends_stopped(use, pending)
        if stage == "tcp":
            await bounded(accepted[0].wait(), 2)
        else:
            await wait_until(lambda: not open_connections(control_peer))
    # Nothing is kept: a later first use connects normally.
    if stage != "tcp":
        assert await bounded(client.command("ping")) is None
        client.close()


async def test_stops_at_any_moment_of_first_connects_leave_nothing_open(control_peer):
    answer_hello_late(control_peer)
    rng = random.Random(7)
    baseline = await warmed_descriptor_count(control_peer)
    connect_time = await median_connect_time(control_peer)
    outcomes = set()
    for _ in range(60):
        client = client_for(control_peer)
        connecting = asyncio.ensure_future(client.connect())
        await asyncio.sleep(rng.uniform(0, 1.6) * connect_time)
        client.close()
        try:
            await bounded(connecting, 2)
        except ControlError as error:
            assert str(error) == "control connection is closed"
            outcomes.add("stopped")
            continue
        # Connected before the stop: stopped with it.
        with pytest.raises(ControlError, match=CLOSED):
            await bounded(client.command("x"))
        outcomes.add("connected")
    assert {"connected", "stopped"} <= outcomes, "the rounds did not straddle the connect"
    await wait_until(lambda: not open_connections(control_peer))
    await wait_until(lambda: descriptor_count() <= baseline + 2)


@pytest.mark.parametrize("stop", ["close", "shutdown"])
@pytest.mark.parametrize("use", FIRST_USES)
async def test_a_stop_right_after_a_first_use_was_called_ends_it(control_peer, use, stop):
    # The stop comes in the same step as the call, so the use's body has
    # mostly not begun on the runtime yet; it ends the use all the same,
    # which then sends nothing and keeps no connection.
    for _ in range(30):
        client = client_for(control_peer)
        pending = FIRST_USES[use](client)
        getattr(client, stop)()
        await ends_stopped(use, pending)
        client.close()
    await wait_until(lambda: not open_connections(control_peer))
    assert not control_peer.commands("ping") and not control_peer.commands("originate")
    assert not control_peer.commands("describe")


@pytest.mark.parametrize("stop", ["close", "shutdown"])
async def test_a_stop_ends_run_while_a_reconnect_hangs(control_peer, stop):
    client = client_for(control_peer, reconnect_backoff_ms=10)
    run = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    port = control_peer.port
    await control_peer.stop()
    # The port now accepts TCP and never answers.
    async with silent_listener(port) as (_, accepted):
        await wait_until(lambda: accepted)
        await asyncio.sleep(0.05)
        assert not run.done()
        getattr(client, stop)()
        assert await bounded(run, 2) == ()
        await bounded(accepted[0].wait(), 2)
    client.close()


# ---- one run loop per client ----

async def test_one_run_loop_per_client(control_peer):
    control_peer.upgrade(Upgrade.answer_status(401, "no"))
    client = client_for(control_peer)
    with pytest.raises(ControlError):
        await bounded(client.run())
    # A failed run is over: the next one runs.
    first = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    with pytest.raises(RuntimeError, match=r"^run\(\) is already running on this client$"):
        client.run()
    # The running one is untouched: one connection, still serving.
    assert await bounded(client.command("ping")) is None
    assert len(control_peer.connections) == 1
    # A cancelled run is over at once for its caller.
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    second = asyncio.ensure_future(client.run())
    await asyncio.sleep(0.05)
    assert not second.done()
    with pytest.raises(RuntimeError, match="already running"):
        client.run()
    client.shutdown()
    assert await bounded(second) == ()
    # Once it has ended, run() may be called again (it ends at once: stopped).
    assert await bounded(client.run()) == ()
    assert len(control_peer.connections) == 1
