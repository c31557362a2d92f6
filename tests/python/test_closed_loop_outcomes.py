"""Outcomes that arrive after their event loop has closed: nothing can await
their futures any more, so they are dropped without a word, while a loop
that is still open and refuses one still has it printed."""

import pytest

from peer import Answer, run_python

pytest.importorskip("_tavrin_probe")

# Each case leaves futures pending as asyncio.run() closes its loop, in 20
# rounds in a row, and waits (bounded) until the native side has let go of
# every one of them, which it does only once it has delivered their outcome.
CHILD = r"""
import asyncio, gc, sys, time, weakref
import tavrin_control, _tavrin_probe as p

URL, CASE = sys.argv[1], sys.argv[2]
STASIS_START = '{"type": "event", "event": "StasisStart", "channel": "c1"}'
STASIS_END = '{"type": "event", "event": "StasisEnd", "channel": "c1"}'


def wait_delivered(futures):
    # The futures go, so that the native side's references are the last ones.
    refs = [weakref.ref(f) for f in futures]
    futures.clear()
    gc.collect()
    deadline = time.monotonic() + 10
    while any(r() is not None for r in refs):
        if time.monotonic() > deadline:
            sys.exit(f"{sum(r() is not None for r in refs)} outcomes not delivered in time")
        time.sleep(0.002)


def reads_ended_after_the_close():
    # 200 reads of one call, the first waiting for an event, the others
    # behind it; the call ends only once their loop has closed.
    async def main():
        loop = asyncio.get_running_loop()
        calls = asyncio.Queue()
        router = p.make_router(lambda call: loop.call_soon_threadsafe(calls.put_nowait, call))
        p.route(router, STASIS_START)
        call = await asyncio.wait_for(calls.get(), 5)
        return router, [call.next_event() for _ in range(200)]

    router, futures = asyncio.run(main())
    p.route(router, STASIS_END)
    wait_delivered(futures)


def commands_timed_out_after_the_close():
    client = tavrin_control.ControlClient("test-app", "secret", url=URL, reply_timeout_ms=50)

    async def main():
        await asyncio.wait_for(client.connect(), 5)
        return [client.command("silent") for _ in range(200)]

    futures = asyncio.run(main())
    wait_delivered(futures)
    client.close()


def run_left_after_close():
    # The plain shutdown: close(), then leave asyncio.run() without awaiting run().
    client = tavrin_control.ControlClient("test-app", "secret", url=URL)

    async def main():
        run = client.run()
        await asyncio.wait_for(client.connect(), 5)
        client.close()
        return [run]

    wait_delivered(asyncio.run(main()))


case = {"next_event": reads_ended_after_the_close, "command": commands_timed_out_after_the_close,
        "run": run_left_after_close}[CASE]
for _ in range(20):
    case()
print("done")
"""


@pytest.mark.parametrize("case", ["next_event", "command", "run"])
async def test_outcomes_after_their_loop_closed_are_dropped_quietly(control_peer, case):
    control_peer.always("silent", Answer.silence())
    result = await run_python(CHILD, args=(control_peer.url, case), timeout=60)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
    printed = result.stderr
    assert printed == "", f"{printed.count('Traceback')} tracebacks, the first:\n{printed[:1500]}"


REFUSING_LOOP = r"""
import asyncio, io, sys, time, _tavrin_probe as p

class Refusing(asyncio.SelectorEventLoop):
    # Open, but without a reader for its results (so they are scheduled onto
    # it from another thread), and refusing to schedule them.
    def add_reader(self, *args):
        raise NotImplementedError

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if getattr(callback, "__name__", "") == "_complete_future":
            raise RuntimeError("refused while open")
        return super().call_soon_threadsafe(callback, *args, **kwargs)

async def start():
    return p.resolve_text("refused")

loop = Refusing()
future = loop.run_until_complete(start())
printed = sys.stderr = io.StringIO()
deadline = time.monotonic() + 10
while "RuntimeError: refused while open" not in printed.getvalue() and time.monotonic() < deadline:
    time.sleep(0.005)
sys.stderr = sys.__stderr__
print("done" if future.done() else "pending", "RuntimeError: refused while open" in printed.getvalue())
loop.close()
"""


async def test_a_refusal_by_an_open_loop_is_printed_and_its_future_stays_pending():
    result = await run_python(REFUSING_LOOP, timeout=30)
    assert (result.returncode, result.stdout.strip()) == (0, "pending True"), result.stderr
