"""Event reads at loops run by hand that stop, close or refuse: an event kept
for a read of a loop that closed before the read could take it goes back to
the call for a reader on another loop, and an event that a future took
although its loop refused to schedule the future's callbacks is not read a
second time."""

import asyncio
import contextlib
import io
import threading
import time

import pytest

p = pytest.importorskip("_tavrin_probe")

LIMIT = 5
STASIS_START = '{"type": "event", "event": "StasisStart", "channel": "c1"}'


def dtmf(n):
    return '{"type": "event", "event": "ChannelDtmfReceived", "channel": "c1", "payload": {"n": %d}}' % n


def event(n):
    return {"kind": "ChannelDtmfReceived", "payload": {"n": n}}


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: results are scheduled onto it."""

    def add_reader(self, *args):
        raise NotImplementedError


async def open_call():
    loop = asyncio.get_running_loop()
    calls = asyncio.Queue()
    router = p.make_router(lambda call: loop.call_soon_threadsafe(calls.put_nowait, call))
    p.route(router, STASIS_START)
    return router, await asyncio.wait_for(calls.get(), LIMIT)


def read_on_a_new_loop(call, count):
    async def read():
        return [await asyncio.wait_for(call.next_event(), 2) for _ in range(count)]

    result = []
    thread = threading.Thread(target=lambda: result.append(asyncio.run(read())))
    thread.start()
    thread.join(LIMIT * 2)
    assert result, "the reader on the new loop did not finish"
    return result[0]


class StopsAfterDelivery(asyncio.SelectorEventLoop):
    """Stops in the turn in which its inbox delivered something, once armed:
    the task woken to read its event does not run before the loop stops."""

    armed = False

    def add_reader(self, fd, callback, *args):
        def read_then_stop():
            callback(*args)
            if self.armed:
                self.stop()

        return super().add_reader(fd, read_then_stop)


def test_an_event_kept_for_a_task_of_a_loop_that_stopped_then_closed_reaches_a_reader_on_another_loop():
    for _ in range(3):
        loop = StopsAfterDelivery()
        router, call = loop.run_until_complete(open_call())

        async def read():
            return await call.next_event()

        task = loop.create_task(read())
        loop.call_soon(loop.stop)
        loop.run_forever()  # the task waits for its event now
        loop.armed = True
        p.route(router, dtmf(0))
        bound = loop.call_later(LIMIT, loop.stop)
        loop.run_forever()
        bound.cancel()
        assert not task.done()
        p.route(router, dtmf(1))
        loop.close()
        # The task (kept alive here) never ran again to read its event.
        assert read_on_a_new_loop(call, 2) == [event(0), event(1)]
        assert not task.done()
        task._log_destroy_pending = False  # pending for good on its closed loop
        del task
        p.close_router(router)


def test_an_event_taken_at_once_by_a_loop_that_stopped_then_closed_reaches_a_reader_on_another_loop():
    loop = asyncio.new_event_loop()
    router, call = loop.run_until_complete(open_call())
    p.route(router, dtmf(0))

    async def read():
        return await asyncio.wait_for(call.next_event(), LIMIT)

    assert loop.run_until_complete(read()) == event(0)
    p.route(router, dtmf(1))
    time.sleep(0.05)  # queued by then, most likely; a read that waits must end the same
    kept = []

    def take_then_stop():
        kept.append(call.next_event())
        loop.stop()

    loop.call_soon(take_then_stop)
    loop.run_forever()
    loop.close()
    assert read_on_a_new_loop(call, 1) == [event(1)]
    assert not kept[0].done()
    p.close_router(router)


class RefusesMarkedCallbacks:
    """A loop mixin whose call_soon refuses the callbacks marked `refused`."""

    def call_soon(self, callback, *args, **kwargs):
        if getattr(callback, "refused", False):
            raise RuntimeError("refused while open")
        return super().call_soon(callback, *args, **kwargs)


class RefusingLoop(RefusesMarkedCallbacks, asyncio.SelectorEventLoop):
    pass


class RefusingNoReaderLoop(RefusesMarkedCallbacks, NoReaderLoop):
    pass


def refused(future):
    pass


refused.refused = True


@pytest.mark.parametrize("loop_type", [RefusingLoop, RefusingNoReaderLoop], ids=["inbox", "scheduled"])
@pytest.mark.parametrize("queued_first", [False, True], ids=["read-waits", "event-queued"])
def test_an_event_a_future_took_while_its_loop_refused_its_callbacks_is_not_read_again(loop_type, queued_first):
    loop = loop_type()
    loop.set_exception_handler(lambda loop, context: None)  # the refusal, reported there
    try:
        router, call = loop.run_until_complete(open_call())

        async def main():
            if queued_first:
                p.route(router, dtmf(0))
                await asyncio.sleep(0.05)  # queued by then, most likely; a read that waits must end the same
            future = call.next_event()
            future.add_done_callback(refused)
            if not queued_first:
                p.route(router, dtmf(0))
            for _ in range(LIMIT * 100):
                if future.done():
                    break
                await asyncio.sleep(0.01)
            assert future.done() and future.result() == event(0)
            p.route(router, dtmf(1))
            return await asyncio.wait_for(call.next_event(), LIMIT)

        with contextlib.redirect_stderr(io.StringIO()):  # the refusal, printed on one road
            assert loop.run_until_complete(main()) == event(1)
        p.close_router(router)
    finally:
        loop.close()
