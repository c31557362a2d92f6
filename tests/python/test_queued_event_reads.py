"""Reads of events that are already in the call's queue when next_event() is
called: taken at once on the loop's thread and kept in the future for its
first await. Whatever is done with such a future before any await (cancelled,
dropped, handed to asyncio.wait, a second read behind it, a zero time limit,
a read from another loop), each event is read once and in order, and the end
reads None for ever."""

import asyncio
import gc
import sys

import pytest

from client_support import CallCatcher, bounded, call_from, client_for, running


@pytest.fixture
async def queued_call(control_peer):
    """(peer, call, push): push(n) sends n events to the call and returns once
    they are in its queue (a reply sent behind them has come back)."""
    catcher = CallCatcher()
    client = client_for(control_peer, reply_timeout_ms=2000)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        call = await call_from(control_peer, catcher, "ch-1")
        sent = 0

        async def push(n, end=False):
            nonlocal sent
            for _ in range(n):
                await control_peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"n": sent})
                sent += 1
            if end:
                await control_peer.current.stasis_end("ch-1", payload={"cause": 16})
            await bounded(call.answer())

        yield control_peer, call, push


def event(n):
    return {"kind": "ChannelDtmfReceived", "payload": {"n": n}}


STASIS_END = {"kind": "StasisEnd", "payload": {"cause": 16}}


async def cancelled(call):
    future = call.next_event()
    assert not future.done()
    assert future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    return []


async def dropped(call):
    call.next_event()
    gc.collect()
    return []


async def dropped_after_a_turn(call):
    # A future nobody awaits gets its event on the loop's next turn, as a
    # delivery then would have given it; dropped after that, the event is gone.
    future = call.next_event()
    await asyncio.sleep(0)
    assert future.done()
    del future
    gc.collect()
    return [event(0)]


async def handed_to_wait(call):
    future = call.next_event()
    done, _ = await asyncio.wait({future}, timeout=5)
    assert done == {future}
    return [future.result()]


async def zero_time_limit(call):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(call.next_event(), 0)
    return []


async def two_readers_awaited_last_first(call):
    first, second = call.next_event(), call.next_event()
    later = await bounded(second)
    return [await bounded(first), later]


async def read_on_another_loop(call):
    async def there():
        return [await asyncio.wait_for(call.next_event(), 5) for _ in range(2)]

    return await bounded(asyncio.to_thread(asyncio.run, there()))


async def cancelled_on_another_loop(call):
    async def there():
        future = call.next_event()
        future.cancel()
        return [await asyncio.wait_for(call.next_event(), 5)]

    return await bounded(asyncio.to_thread(asyncio.run, there()))


CASES = [
    # (what is done with the first read(s), returning what they read)
    pytest.param(cancelled, id="cancelled"),
    pytest.param(dropped, id="dropped"),
    pytest.param(dropped_after_a_turn, id="dropped-after-a-turn"),
    pytest.param(handed_to_wait, id="asyncio.wait"),
    pytest.param(zero_time_limit, id="zero-time-limit"),
    pytest.param(two_readers_awaited_last_first, id="two-readers"),
    pytest.param(read_on_another_loop, id="another-loop"),
    pytest.param(cancelled_on_another_loop, id="cancelled-on-another-loop"),
]


@pytest.mark.parametrize("first_reads", CASES)
@pytest.mark.parametrize("ended", [False, True], ids=["open", "ended"])
async def test_a_queued_event_is_read_once_in_order_whatever_the_first_read_does(queued_call, first_reads, ended):
    _peer, call, push = queued_call
    await push(4, end=ended)
    read = await first_reads(call)
    expected = [event(n) for n in range(4)] + ([STASIS_END] if ended else [])
    while len(read) < len(expected):
        read.append(await bounded(call.next_event()))
    assert read == expected
    if ended:
        for _ in range(3):
            assert await bounded(call.next_event()) is None
        # The end is read at once too, and a read given up there loses nothing.
        future = call.next_event()
        assert not future.done() and future.cancel()
        assert await bounded(call.next_event()) is None


async def test_the_end_already_queued_reads_none_for_every_kind_of_read(queued_call):
    _peer, call, push = queued_call
    await push(0, end=True)
    assert await bounded(call.next_event()) == STASIS_END
    results = [await bounded(call.next_event()) for _ in range(3)]
    waited = call.next_event()
    done, _ = await asyncio.wait({waited}, timeout=5)
    results.append(waited.result())
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(call.next_event(), 0)
    results.append(await bounded(call.next_event()))
    assert results == [None] * 5


async def test_reads_alternating_between_queued_and_waiting_keep_the_order(queued_call):
    # Reads that find the queue empty wait through the connection's thread;
    # those that find events take them at once. A read at once never gets
    # ahead of a read begun before it that still waits.
    peer, call, push = queued_call
    read = []
    for round_ in range(20):
        waiting = [call.next_event() for _ in range(3)]
        await push(5)
        at_once = [call.next_event() for _ in range(2)]
        read += [await bounded(f) for f in waiting + at_once]
    assert read == [event(n) for n in range(100)]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_reads_of_queued_events_do_not_grow_the_total_refcount(queued_call):
    peer, call, push = queued_call

    async def round_of_reads():
        await push(40)
        for _ in range(10):
            await call.next_event()  # read by its await at once
            call.next_event().cancel()  # given back
            call.next_event()  # dropped: given back
            settled = call.next_event()
            await asyncio.sleep(0)  # settled by the loop's next turn
            settled.result()
        for _ in range(20):
            await bounded(call.next_event())
        await call.answer()  # flushes references queued by worker threads
        peer.forget_records()

    await round_of_reads()
    gc.collect()
    before = sys.gettotalrefcount()
    await round_of_reads()
    gc.collect()
    after = sys.gettotalrefcount()
    # 80 reads: a leak of one reference per read would show as 80.
    assert after - before < 40, (before, after)
