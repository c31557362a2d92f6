"""ControlClient calls at the edges of a connection: a call that the server
pushes right after the hello answer or right after a resync answer, and
calls whose connection has ended with no run() left to reconnect and
re-attach them."""

import asyncio
import os
import time

import pytest

from tavrin_control import ControlError

from client_support import CallCatcher, bounded, call_from, client_for, running
from peer import SUBPROTOCOL, Answer, Upgrade, event_frame


def hello_then(refused, *texts):
    """The hello answer (or its refusal), followed at once by `texts`."""
    def answer(command):
        if refused:
            return Answer.refuse("unavailable", "busy", then=texts)
        return Answer.ok({"app": "test-app", "protocol": 1, "subprotocol": SUBPROTOCOL}, then=texts)
    return answer


async def wait_all_closed(peer):
    for connection in peer.connections:
        await connection.wait_closed()


def open_sockets():
    """Sockets open in this process, the peer's included. (The runtime's
    own descriptors grow with the workers it has used, up to its size.)"""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


async def sockets_back_to(baseline, timeout=3.0):
    """The count of open sockets once it is back at `baseline`, or when
    `timeout` has passed."""
    deadline = time.monotonic() + timeout
    while open_sockets() > baseline and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return open_sockets()


@pytest.mark.parametrize("refused", [False, True], ids=["hello answered", "hello refused"])
async def test_a_call_right_after_hello_reaches_the_handler_of_a_fresh_run(control_peer, refused):
    # The call and its first event follow the hello answer in the same
    # breath: the handler registered before run() gets both, every time,
    # and nothing at all when the hello was refused (run() fails). No
    # connection is left behind either way.
    baseline = open_sockets()
    for round_ in range(30 if not refused else 5):
        channel = f"fresh-{round_}"
        control_peer.answer("hello", hello_then(
            refused, event_frame("StasisStart", channel=channel, app="test-app"),
            event_frame("ChannelDtmfReceived", channel=channel, payload={"digit": "1"})))
        catcher = CallCatcher()
        client = client_for(control_peer)
        client.on_call(catcher)
        run = asyncio.ensure_future(client.run())
        try:
            if refused:
                with pytest.raises(ControlError, match="busy"):
                    await bounded(run)
                await catcher.none(within=0.2)
            else:
                call = await catcher.next(timeout=3)
                assert call.channel_id == channel, f"round {round_}"
                assert await bounded(call.next_event(), 3) == {"kind": "ChannelDtmfReceived",
                                                               "payload": {"digit": "1"}}
        finally:
            client.close()
            if not refused:
                await bounded(run)
        await wait_all_closed(control_peer)
    assert await sockets_back_to(baseline) <= baseline


@pytest.mark.parametrize("how", ["reconnect refused", "run cancelled, then the connection lost",
                                 "run cancelled as the connection is lost"])
async def test_a_call_that_nothing_will_reattach_ends(control_peer, how):
    # In the last case the run loop may still see the loss first and
    # reconnect: the resync then ends the call instead. Either way next_event
    # must not wait for ever.
    rounds = 20 if how == "run cancelled as the connection is lost" else 1
    baseline = open_sockets()
    for round_ in range(rounds):
        catcher = CallCatcher()
        client = client_for(control_peer, reconnect_backoff_ms=100)
        async with running(client, control_peer, catcher) as run:
            call = await call_from(control_peer, catcher, f"ch-{round_}")
            if how == "reconnect refused":
                control_peer.upgrade(Upgrade.answer_status(401))
                await control_peer.drop()
                with pytest.raises(ControlError, match="HTTP 401"):
                    await bounded(asyncio.shield(run))
            elif how == "run cancelled, then the connection lost":
                run.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await run
                await control_peer.drop()
            else:
                run.cancel()
                await control_peer.drop()
            assert await bounded(call.next_event(), 3) is None, f"round {round_}"
        await wait_all_closed(control_peer)
    assert await sockets_back_to(baseline) <= baseline


async def test_a_call_right_after_the_resync_answer_keeps_its_queue(control_peer):
    # The new call and its first event follow the resync answer in the same
    # breath: it is the new connection's call, not one from before the loss.
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=100)
    ended = []
    async with running(client, control_peer, catcher):
        for round_ in range(100):
            channel = f"new-{round_}"
            control_peer.answer("resync", Answer.ok({"channels": []}, then=(
                event_frame("StasisStart", channel=channel, app="test-app"),
                event_frame("ChannelDtmfReceived", channel=channel, payload={"digit": "2"}))))
            await control_peer.drop()
            call = await catcher.next(timeout=3)
            assert call.channel_id == channel
            if await bounded(call.next_event(), 3) is None:
                ended.append(round_)
    assert ended == [], f"{len(ended)} of 100 new calls had their queue ended at once"


async def read_to_the_end(call, limit=5):
    """What a call reads up to its None (a DTMF event as its payload's "n",
    any other as its kind), or "hung" if it has not ended within `limit` s."""
    async def read():
        kinds = []
        while (event := await call.next_event()) is not None:
            kinds.append(event["payload"]["n"] if event["kind"] == "ChannelDtmfReceived"
                         else event["kind"])
        return kinds
    try:
        return await asyncio.wait_for(read(), limit)
    except TimeoutError:
        return "hung"


@pytest.mark.parametrize("count, rounds", [(20, 20), (300, 3)])
async def test_frames_right_behind_the_resync_answer_reach_the_reattached_calls(control_peer, count, rounds):
    # After a reconnect the server lists its live calls in the resync answer
    # and sends each one's next event and its StasisEnd in the same breath.
    # Those frames are about the calls as the answer lists them: the
    # re-attached Call reads its event, the end and then None; the Call it
    # replaced reads what came before the answer (on the lost connection and
    # on the new one ahead of the answer), then None. Every Call ends, and
    # each event is read exactly once.
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=100)
    async with running(client, control_peer, catcher):
        for round_ in range(rounds):
            channels = [f"r{round_}-{i}" for i in range(count)]
            for channel in channels:
                await control_peer.stasis_start(channel)
            first = {}
            for _ in channels:
                call = await catcher.next(timeout=10)
                first[call.channel_id] = call
            assert sorted(first) == sorted(channels)
            for channel in channels:
                await control_peer.push_event("ChannelDtmfReceived", channel=channel, payload={"n": "lost"})

            def dtmf(channel, n):
                return event_frame("ChannelDtmfReceived", channel=channel, payload={"n": n})

            control_peer.answer("hello", hello_then(False, *(dtmf(c, "ahead") for c in channels)))
            behind = []
            for channel in channels:
                behind += [dtmf(channel, "behind"), event_frame("StasisEnd", channel=channel)]
            control_peer.answer("resync", Answer.ok({"channels": [{"channel": c} for c in channels]},
                                                    then=tuple(behind)))
            await control_peer.drop()

            again = {}
            for _ in channels:
                call = await catcher.next(timeout=10)
                assert call.is_reattached, call
                again[call.channel_id] = call
            assert sorted(again) == sorted(channels)

            replaced = await asyncio.gather(*(read_to_the_end(first[c]) for c in channels))
            reattached = await asyncio.gather(*(read_to_the_end(again[c]) for c in channels))
            hung = replaced.count("hung") + reattached.count("hung")
            assert hung == 0, f"round {round_}: {hung} of {2 * count} calls never ended"
            assert replaced == [["lost", "ahead"]] * count, f"round {round_}"
            assert reattached == [["behind", "StasisEnd"]] * count, f"round {round_}"


@pytest.mark.parametrize("end", ["close", "reset"])
async def test_a_first_connection_lost_at_once_keeps_its_calls_for_the_resync(control_peer, end):
    # The first connection is one TCP write: the hello answer, a StasisStart
    # per channel, and then a Close frame (or a reset). run() is under way
    # from the start, so those calls are fed across the reconnect: each first
    # Call reads what the new connection sends ahead of the resync answer
    # (a StasisEnd included), then None; the re-attached Call reads what
    # comes behind the answer. Every Call ends; no event is read twice.
    count = 20
    for round_ in range(5):
        channels = [f"early-{round_}-{i}" for i in range(count)]
        ended_ahead = set(channels[::4])
        listed = [c for c in channels if c not in ended_ahead]

        def dtmf(channel, n):
            return event_frame("ChannelDtmfReceived", channel=channel, payload={"n": n})

        hello = {"app": "test-app", "protocol": 1, "subprotocol": SUBPROTOCOL}
        control_peer.answer("hello", Answer.burst(hello, then=tuple(
            event_frame("StasisStart", channel=c, app="test-app") for c in channels), end=end))
        ahead = []
        for channel in channels:
            ahead.append(dtmf(channel, "ahead"))
            if channel in ended_ahead:
                ahead.append(event_frame("StasisEnd", channel=channel))
        control_peer.answer("hello", hello_then(False, *ahead))
        behind = []
        for channel in listed:
            behind += [dtmf(channel, "behind"), event_frame("StasisEnd", channel=channel)]
        control_peer.answer("resync", Answer.ok({"channels": [{"channel": c} for c in listed]},
                                                then=tuple(behind)))

        catcher = CallCatcher()
        client = client_for(control_peer, reconnect_backoff_ms=50)
        client.on_call(catcher)
        run = asyncio.ensure_future(client.run())
        try:
            calls = [await catcher.next(timeout=5) for _ in range(count + len(listed))]
            first = {c.channel_id: c for c in calls if not c.is_reattached}
            again = {c.channel_id: c for c in calls if c.is_reattached}
            assert sorted(first) == sorted(channels) and sorted(again) == sorted(listed)

            replaced = await asyncio.gather(*(read_to_the_end(first[c]) for c in channels))
            reattached = await asyncio.gather(*(read_to_the_end(again[c]) for c in listed))
            expected = [["ahead", "StasisEnd"] if c in ended_ahead else ["ahead"] for c in channels]
            lost = sum(got != want for got, want in zip(replaced, expected))
            assert lost == 0, f"round {round_}: {lost} of {count} first calls read {replaced}"
            assert reattached == [["behind", "StasisEnd"]] * len(listed), f"round {round_}"
        finally:
            client.close()
            await bounded(run)
        await wait_all_closed(control_peer)


@pytest.mark.parametrize("answer", ["refused", "unreadable", "late"])
async def test_calls_from_before_a_loss_stay_open_when_the_resync_answer_is_unusable(control_peer, answer):
    # Nothing is re-attached: the Calls from before the loss keep their
    # queues and read what the new connection sends for their channels. One
    # that the server no longer has ends only at the next reconnect whose
    # resync answer leaves it out.
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=50, reply_timeout_ms=300)
    async with running(client, control_peer, catcher):
        kept = await call_from(control_peer, catcher, "kept")
        gone = await call_from(control_peer, catcher, "gone")
        control_peer.answer("resync", {
            "refused": Answer.refuse("unavailable", "busy"),
            "unreadable": Answer.ok({"channels": "none"}),
            "late": Answer.ok({"channels": [{"channel": "kept"}]}, delay=0.5),
        }[answer])
        await control_peer.drop()
        await control_peer.next_command(verb="resync")
        await asyncio.sleep(0.6)  # past the reply timeout, and the late answer
        await control_peer.push_event("ChannelDtmfReceived", channel="kept", payload={"digit": "5"})
        assert await bounded(kept.next_event(), 3) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "5"}}
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(gone.next_event(), 0.2)
        await catcher.none(within=0.1)

        await control_peer.drop()  # this time the answer lists nothing
        assert await bounded(gone.next_event(), 3) is None
        assert await bounded(kept.next_event(), 3) is None
