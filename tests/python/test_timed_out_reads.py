"""Many idle calls whose readers time out every millisecond: each time-out
costs bounded work and memory, and the connection's own work (events, the
closing handshake, a reconnect with its resync, replies) stays on time."""

import asyncio
import time

from tavrin_control import ControlError

from client_support import CallCatcher, bounded, client_for, running

CALLS = 200
LIMIT = 0.001  # each read's time limit, seconds
LOAD = 2.0  # how long the readers time out before the test goes on, seconds


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS in /proc/self/status")


class Readers:
    """One task per Call, reading in a loop under a LIMIT time limit, as an
    application that prompts again after each time-out. Each Call's events
    are kept in order; `ended` holds the Calls that read None."""

    def __init__(self):
        self.timeouts = 0
        self.events = {}
        self.ended = set()
        self.tasks = []

    def start(self, call):
        self.events[call] = []
        self.tasks.append(asyncio.ensure_future(self._read(call)))

    async def _read(self, call):
        while True:
            try:
                event = await asyncio.wait_for(call.next_event(), LIMIT)
            except TimeoutError:
                self.timeouts += 1
                continue
            if event is None:
                self.ended.add(call)
                return
            self.events[call].append(event)

    async def stop(self):
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


async def idle_calls(peer, catcher, prefix, count=CALLS):
    channels = [f"{prefix}-{i}" for i in range(count)]
    for channel in channels:
        await peer.stasis_start(channel)
    calls = {}
    for _ in channels:
        call = await catcher.next(timeout=10)
        calls[call.channel_id] = call
    assert sorted(calls) == sorted(channels)
    return calls


async def wait_for_events(readers, calls, count, timeout=10.0):
    """Seconds until each Call of `calls` has read `count` events."""
    start = time.monotonic()
    while any(len(readers.events[call]) < count for call in calls):
        assert time.monotonic() - start < timeout, "events not read in time"
        await asyncio.sleep(0.002)
    return time.monotonic() - start


async def test_timed_out_reads_cost_bounded_memory_and_leave_events_on_time(control_peer):
    catcher = CallCatcher()
    client = client_for(control_peer)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        calls = await idle_calls(control_peer, catcher, "idle")
        readers = Readers()
        try:
            for call in calls.values():
                readers.start(call)
            await asyncio.sleep(0.3)  # the readers' own objects are made by now
            before = rss_mb()
            await asyncio.sleep(LOAD)
            grown = rss_mb() - before
            assert readers.timeouts > 2000, "the readers did not time out at the pace asked"

            for channel in calls:
                await control_peer.push_event("ChannelDtmfReceived", channel=channel, payload={"digit": "1"})
            late = await wait_for_events(readers, calls.values(), 1)
            # Each event once, none lost among the time-outs.
            for call in calls.values():
                assert readers.events[call] == [{"kind": "ChannelDtmfReceived", "payload": {"digit": "1"}}]
        finally:
            await readers.stop()
        # On a loop whose turns last longer than the time limit an event is
        # read only by a read that outlasts its delivery, which takes well
        # under 0.1 s with the processors to spare, and seconds when other
        # work starves them; memory that grows with the time-outs is what the
        # pile-up shows at once.
        assert late < 5.0 and grown < 40, (f"the events came {late:.3f} s after they were sent; memory grew by "
                                           f"{grown:.0f} MB in {LOAD} s of time-outs")


async def test_a_reconnect_under_timed_out_reads_completes_and_ends_what_it_should(control_peer):
    catcher = CallCatcher()
    client = client_for(control_peer, reply_timeout_ms=300, reconnect_backoff_ms=50)
    async with running(client, control_peer, catcher) as run:
        await control_peer.next_command("hello")
        calls = await idle_calls(control_peer, catcher, "busy")
        readers = Readers()
        verbs = []
        stop_verbs = asyncio.Event()

        async def send_verbs(call):
            # One verb after another, each with an outcome within its reply
            # timeout; any that has none is left pending and counted below.
            while not stop_verbs.is_set():
                verb = call.set_var("k", "v")
                verbs.append(verb)
                try:
                    await verb
                except ControlError:
                    pass
                await asyncio.sleep(0.005)

        lanes = [asyncio.ensure_future(send_verbs(call)) for call in list(calls.values())[::10]]
        try:
            for call in calls.values():
                readers.start(call)
            await asyncio.sleep(LOAD)
            assert readers.timeouts > 2000, "the readers did not time out at the pace asked"

            # The server keeps half the calls; the others end with the answer.
            kept = sorted(calls)[: CALLS // 2]
            control_peer.channels = [{"channel": channel} for channel in kept]
            first = control_peer.current
            closing = time.monotonic()
            # The client reconnects as the Close frame comes, while the
            # closing handshake may still be under way.
            handshake = asyncio.ensure_future(first.close())
            try:
                hello = await control_peer.next_command("hello", timeout=3)
                resync = await control_peer.next_command("resync", timeout=3)
            except AssertionError:
                raise AssertionError("no reconnect with its resync within 3 s of the Close frame") from None
            took = time.monotonic() - closing
            assert hello.connection is resync.connection is not first
            # (Whether the peer, which shares this loop with the readers,
            # reads the client's answer in time is the peer's affair.)
            await handshake

            again = {}
            for _ in kept:
                call = await catcher.next(timeout=10)
                assert call.is_reattached
                again[call.channel_id] = call
                readers.start(call)
            assert sorted(again) == kept
            # Every Call from before the loss ends; the re-attached ones read
            # what comes now, and end with their StasisEnd.
            deadline = time.monotonic() + 5
            while not all(call in readers.ended for call in calls.values()):
                assert time.monotonic() < deadline, "a Call from before the reconnect never ended"
                await asyncio.sleep(0.01)
            for channel in kept:
                await control_peer.push_event("ChannelDtmfReceived", channel=channel, payload={"digit": "2"})
                await control_peer.push_event("StasisEnd", channel=channel)
            late = await wait_for_events(readers, again.values(), 1)
            deadline = time.monotonic() + 5
            while not all(call in readers.ended for call in again.values()):
                assert time.monotonic() < deadline, "a re-attached Call never ended"
                await asyncio.sleep(0.01)
            stop_verbs.set()
            await bounded(asyncio.gather(*lanes))
            # The last verbs get their outcome within their reply timeout.
            await asyncio.sleep(0.5)
            pending = sum(1 for verb in verbs if not verb.done())
            assert not run.done()
        finally:
            stop_verbs.set()
            for lane in lanes:
                lane.cancel()
            await readers.stop()
        assert took < 1.5, f"the reconnect and its resync took {took:.2f} s"
        assert late < 5.0, f"the events came {late:.3f} s after they were sent"
        assert pending == 0, f"{pending} of {len(verbs)} verbs had no outcome"
