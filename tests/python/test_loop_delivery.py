"""Results of native tasks reaching asyncio loops of different kinds: a loop
that reads them itself, one that cannot watch file descriptors, loops that
come and go, and a loop that is stopped while results arrive."""

import asyncio
import time

import pytest

p = pytest.importorskip("_tavrin_probe")

LIMIT = 10


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some third-party loops."""

    def add_reader(self, *args):
        raise NotImplementedError


LOOPS = [pytest.param(asyncio.new_event_loop, id="selector"), pytest.param(NoReaderLoop, id="no-add-reader")]


def run_on(factory, make):
    loop = factory()
    try:
        return loop.run_until_complete(asyncio.wait_for(make(), LIMIT))
    finally:
        loop.close()


@pytest.mark.parametrize("factory", LOOPS)
def test_results_errors_and_cancellations_reach_every_kind_of_loop(factory):
    async def main():
        first = await p.resolve_text("a")
        many = await asyncio.gather(*(p.resolve_text(str(i), delay_ms=i % 7) for i in range(300)))
        with pytest.raises(p.ControlError):
            await p.fail("rejected", code="not_found", text="x")
        pending = p.never()
        await asyncio.sleep(0.01)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        return first, many, await p.resolve_none()

    first, many, after = run_on(factory, main)
    assert first == "a" and many == [str(i) for i in range(300)] and after == ()


def test_loops_made_one_after_another_each_get_their_own_results():
    # A new loop may take the address of one that is gone: it must not
    # inherit that loop's inbox.
    async def one(i):
        return await p.resolve_text(str(i), delay_ms=i % 3)

    for i in range(40):
        assert asyncio.run(asyncio.wait_for(one(i), LIMIT)) == str(i)


def test_results_that_arrive_while_the_loop_is_stopped_come_with_its_next_run():
    loop = asyncio.new_event_loop()
    try:
        async def start():
            return [p.resolve_text(str(i), delay_ms=20) for i in range(20)]

        futures = loop.run_until_complete(start())
        time.sleep(0.3)  # every result is in by now, and nobody reads them
        assert loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), LIMIT)) == [
            str(i) for i in range(20)]
    finally:
        loop.close()


def test_results_keep_coming_through_busy_spells_idle_spells_and_stops():
    # While results keep coming the loop looks for more on each turn instead
    # of being woken; a stop right after a delivery, or an idle spell, must
    # leave the next result able to wake it.
    loop = asyncio.new_event_loop()
    try:
        async def burst(n):
            return await asyncio.gather(*(p.resolve_text(str(i), delay_ms=i % 2) for i in range(n)))

        async def start():
            return [p.resolve_text(str(i), delay_ms=5) for i in range(10)]

        async def after():
            return await p.resolve_text("after")

        for _ in range(5):
            assert loop.run_until_complete(asyncio.wait_for(burst(50), LIMIT)) == [str(i) for i in range(50)]
            futures = loop.run_until_complete(start())
            time.sleep(0.05)
            assert loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), LIMIT)) == [
                str(i) for i in range(10)]
            time.sleep(0.02)
            assert loop.run_until_complete(asyncio.wait_for(after(), LIMIT)) == "after"
    finally:
        loop.close()


def test_a_loop_closed_with_results_in_flight_leaves_later_loops_working():
    loop = asyncio.new_event_loop()

    async def start():
        await p.resolve_none()  # the loop reads its inbox from here on
        return [p.resolve_text("late", delay_ms=100) for _ in range(20)]

    futures = loop.run_until_complete(start())
    loop.close()
    time.sleep(0.3)
    assert not any(f.done() for f in futures)

    async def next_loop():
        return await p.resolve_text("next")

    assert asyncio.run(asyncio.wait_for(next_loop(), LIMIT)) == "next"


async def test_results_for_a_loop_on_another_thread_reach_it():
    # Futures made from a second thread for a loop that runs there: each loop
    # completes its own.
    async def there_main():
        return await asyncio.gather(*(p.resolve_text(f"t{i}") for i in range(50)))

    def other_thread():
        return asyncio.run(asyncio.wait_for(there_main(), LIMIT))

    here = asyncio.gather(*(p.resolve_text(f"h{i}", delay_ms=1) for i in range(50)))
    there = await asyncio.to_thread(other_thread)
    assert await asyncio.wait_for(here, LIMIT) == [f"h{i}" for i in range(50)]
    assert there == [f"t{i}" for i in range(50)]
