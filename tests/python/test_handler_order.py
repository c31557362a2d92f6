"""Handlers see calls and application events in the order the server sent
them: a coroutine handler's coroutines start on the loop in that order, and a
plain handler's calls are handed to the blocking pool in that order, whose
threads go to the waiting calls first come, first served. On a ControlServer
the order is that in which the calls' StasisStart frames were read.

Also here: what a plain handler returns once its client or server is closed,
or its loop has closed, is closed quietly; and a handler's error is printed
at once, whole, however the blocking pool and stderr stand."""

import asyncio
import contextlib
import json
import os
from pathlib import Path

import pytest

from peer import ControlPeer, dial_call, event_frame, run_python

pytest.importorskip("tavrin_control")
import tavrin_control  # noqa: E402

from client_support import bounded, client_for, wait_until  # noqa: E402

HERE = Path(__file__).resolve().parent
CHILD_PATH = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))

# The blocking pool's size: plain handlers beyond it wait for a thread.
POOL_THREADS = 512

# Back to back on one connection: enough for tasks spread over the workers
# to overtake one another.
IN_ORDER = 30

# Calls and application events sent interleaved, this many of each, in one
# write: enough for either kind to overtake the other.
INTERLEAVED = 1000


class NoReaderLoop(asyncio.SelectorEventLoop):
    # A loop that cannot watch descriptors: handler calls reach it from a thread.
    def add_reader(self, *args):
        raise NotImplementedError


def uvloop_loop():
    return pytest.importorskip("uvloop").new_event_loop()


async def probe_until(send, seen: asyncio.Event) -> None:
    # run() and serve() install their handlers a little after they start.
    for _ in range(100):
        await send()
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(seen.wait(), 0.05)
            return
    raise AssertionError("the handlers were never installed")


def grouped_frames(app: str, count: int) -> tuple[list[str], list[str]]:
    """`count` application events, then `count` calls, and the names the
    handlers give them."""
    events = [event_frame("DialogStateChanged", payload={"n": i}) for i in range(count)]
    calls = [event_frame("StasisStart", channel=f"ch-{i}", app=app, payload={}) for i in range(count)]
    return events + calls, [f"event-{i}" for i in range(count)] + [f"ch-{i}" for i in range(count)]


def interleaved_frames(app: str, count: int) -> tuple[list[str], list[str]]:
    """`count` calls and `count` application events, one of each in turn,
    and the names the handlers give them."""
    texts, names = [], []
    for i in range(count):
        texts.append(event_frame("StasisStart", channel=f"ch-{i}", app=app, payload={}))
        names.append(f"ch-{i}")
        texts.append(event_frame("DialogStateChanged", payload={"n": i}))
        names.append(f"event-{i}")
    return texts, names


def overtaken(got: list[str], sent: list[str]) -> int:
    """How many entries came after one that was sent later."""
    position = {name: k for k, name in enumerate(sent)}
    latest, count = -1, 0
    for name in got:
        if position[name] < latest:
            count += 1
        latest = max(latest, position[name])
    return count


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, NoReaderLoop, uvloop_loop],
                         ids=["selector", "no-add-reader", "uvloop"])
@pytest.mark.parametrize("frames, count", [(grouped_frames, IN_ORDER), (interleaved_frames, INTERLEAVED)],
                         ids=["events-then-calls", "interleaved"])
def test_coroutine_handlers_of_calls_and_events_start_in_the_one_order_sent(make_loop, frames, count):
    # Calls and application events in one write: the coroutines of both
    # handlers start in the order of the frames, whether the loop gets the
    # handler calls itself or from a thread.
    started = []

    async def main():
        peer = ControlPeer()
        await peer.start()
        probed = asyncio.Event()

        async def on_call(call):
            started.append(call.channel_id)

        async def on_app_event(name, payload):
            if name == "Probe":
                probed.set()
            else:
                started.append(f"event-{payload['n']}")

        client = client_for(peer)
        client.on_call(on_call)
        client.on_app_event(on_app_event)
        await bounded(client.connect())
        run = asyncio.ensure_future(client.run())
        try:
            await probe_until(lambda: peer.push_event("Probe"), probed)
            texts, _ = frames(peer.app, count)
            peer.current.burst(texts)
            await wait_until(lambda: len(started) == len(texts), 30)
        finally:
            client.close()
            await bounded(asyncio.shield(run))
            await peer.stop()

    loop = make_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    _, sent = frames("", count)
    assert sorted(started) == sorted(sent)
    late = overtaken(started, sent)
    assert late == 0, f"{late} of {len(sent)} handlers started after a frame sent later"


async def test_coroutine_handlers_of_a_server_start_in_the_order_calls_came():
    calls = []
    probed = asyncio.Event()

    async def on_call(call):
        if call.channel_id == "probe":
            probed.set()
        else:
            calls.append(call.channel_id)

    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0")
    server.on_call(on_call)
    addr = await bounded(server.bind())
    serving = asyncio.ensure_future(server.serve())
    connections = []

    async def dial(channel):
        # The pong comes once the server has read (and routed) the frame
        # before the ping: the calls are read in the order they are sent.
        connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret")
        connections.append(connection)
        await connection.stasis_start(channel)
        await bounded(await connection.ws.ping())

    try:
        await probe_until(lambda: dial("probe"), probed)
        for i in range(IN_ORDER):
            await dial(f"ch-{i}")
        await wait_until(lambda: len(calls) == IN_ORDER)
        assert calls == [f"ch-{i}" for i in range(IN_ORDER)]
    finally:
        server.close()
        serving.cancel()
        for connection in connections:
            connection.ws.transport.abort()
            connection.reader.cancel()


FIFO = """
import asyncio, json, sys, threading
import tavrin_control
from peer import ControlPeer, dial_call, event_frame
from client_support import bounded, client_for

KIND, CALLS, EVENTS, POOL, ORDER = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]


class Gate:
    # Every plain handler blocks here until its turn; the handlers are
    # released in the order they were entered, one at a time.
    def __init__(self):
        self.cond = threading.Condition()
        self.entered = []
        self.turns = []
        self.released = 0
        self.probed = threading.Event()

    def hold(self, name):
        turn = threading.Event()
        with self.cond:
            self.entered.append(name)
            self.turns.append(turn)
            if self.released >= len(self.entered):
                turn.set()
            self.cond.notify_all()
        turn.wait(30)

    def on_call(self, call):
        if call.channel_id.startswith("probe-"):
            self.probed.set()
        else:
            self.hold(call.channel_id)

    def on_app_event(self, name, payload):
        self.hold(f"event-{payload['n']}")

    def wait_entered(self, count):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.entered) >= count, 30), len(self.entered)

    def release_in_turn(self, total):
        # Each release frees one thread, which takes the call that has
        # waited longest.
        with self.cond:
            while len(self.entered) < total:
                self.turns[self.released].set()
                self.released += 1
                want = min(total, POOL + self.released)
                assert self.cond.wait_for(lambda: len(self.entered) >= want, 10), (len(self.entered), want)
            return list(self.entered)

    def release_all(self):
        with self.cond:
            self.released = 1 << 30
            for turn in self.turns:
                turn.set()


async def client_calls(gate):
    peer = ControlPeer()
    await peer.start()
    client = client_for(peer)
    client.on_call(gate.on_call)
    client.on_app_event(gate.on_app_event)
    await bounded(client.connect())
    run = asyncio.ensure_future(client.run())
    for i in range(200):
        await peer.stasis_start(f"probe-{i}")
        if await asyncio.to_thread(gate.probed.wait, 0.05):
            break
    if ORDER == "interleaved":
        # A call and an event in turn, all in one write.
        texts = []
        for i in range(max(CALLS, EVENTS)):
            if i < CALLS:
                texts.append(event_frame("StasisStart", channel=f"call-{i:03d}", app=peer.app, payload={}))
            if i < EVENTS:
                texts.append(event_frame("DialogStateChanged", payload={"n": i}))
        peer.current.burst(texts)
        await asyncio.to_thread(gate.wait_entered, POOL)
    else:
        for i in range(CALLS):
            await peer.stasis_start(f"call-{i:03d}")
        # The application events come behind every call.
        await asyncio.to_thread(gate.wait_entered, POOL)
        for i in range(EVENTS):
            await peer.push_event("DialogStateChanged", payload={"n": i})

    async def stop():
        client.close()
        await bounded(asyncio.shield(run), 10)
        await peer.stop()
    return stop


async def server_calls(gate):
    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0")
    server.on_call(gate.on_call)
    addr = await bounded(server.bind())
    serving = asyncio.ensure_future(server.serve())
    connections = []

    async def dial(channel):
        # The pong comes once the server has read (and routed) the frame
        # before the ping: the calls are read in the order they are sent.
        connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret")
        connections.append(connection)
        await connection.stasis_start(channel)
        await bounded(await connection.ws.ping())

    for i in range(200):
        await dial(f"probe-{i}")
        if await asyncio.to_thread(gate.probed.wait, 0.05):
            break
    for i in range(CALLS):
        await dial(f"call-{i:03d}")

    async def stop():
        server.close()
        serving.cancel()
        for connection in connections:
            connection.ws.transport.abort()
            connection.reader.cancel()
    return stop


async def main():
    gate = Gate()
    stop = await (client_calls if KIND == "client" else server_calls)(gate)
    try:
        entered = await asyncio.to_thread(gate.release_in_turn, CALLS + EVENTS)
        print(json.dumps(entered))
    finally:
        gate.release_all()
        await stop()

asyncio.run(main())
"""


@pytest.mark.parametrize(
    "kind, calls, events, order",
    [
        ("client", POOL_THREADS + 88, 20, "after"),
        ("server", POOL_THREADS + 88, 0, "after"),
        ("client", INTERLEAVED, INTERLEAVED, "interleaved"),
    ],
    ids=["client", "server", "client-interleaved"],
)
async def test_plain_handlers_get_the_pool_threads_in_the_order_calls_came(kind, calls, events, order):
    # More calls (and application events) than the pool has threads, each
    # plain handler blocking until released, the first entered first: the
    # events behind every call, or a call and an event in turn. Each thread
    # that comes free goes to the call (or event) that has waited longest,
    # and the first POOL_THREADS all got one before any later one did.
    result = await run_python(FIFO, args=(kind, str(calls), str(events), str(POOL_THREADS), order), timeout=120,
                              env={"PYTHONPATH": CHILD_PATH})
    assert result.returncode == 0, result.stderr
    entered = json.loads(result.stdout.splitlines()[-1])
    call_names = [f"call-{i:03d}" for i in range(calls)]
    event_names = [f"event-{i}" for i in range(events)]
    if order == "interleaved":
        expected = [name for pair in zip(call_names, event_names) for name in pair]
    else:
        expected = call_names + event_names
    assert sorted(entered) == sorted(expected)
    without_thread = sorted(set(expected[:POOL_THREADS]) - set(entered[:POOL_THREADS]))
    assert without_thread == [], f"{len(without_thread)} of the first handed over waited while later ones ran"
    waited = entered[POOL_THREADS:]
    late = overtaken(waited, expected[POOL_THREADS:])
    assert late == 0, f"{late} of {len(waited)} waiting handlers were entered after one handed over later"


CLOSED = """
import asyncio, sys, threading, time, weakref
import tavrin_control
from peer import ControlPeer, dial_call
from client_support import bounded, client_for

KIND, HOW, CALLS = sys.argv[1], sys.argv[2], 3
entered = threading.Semaphore(0)
go = threading.Event()
probed = threading.Event()
returned = []
ran = []


async def later():
    ran.append(True)


def on_call(call):
    # Blocks until the application has closed or left its loop, then returns
    # a coroutine.
    if call.channel_id.startswith("probe-"):
        probed.set()
        return None
    entered.release()
    go.wait(10)
    coroutine = later()
    returned.append(weakref.ref(coroutine))
    return coroutine


async def client_main():
    peer = ControlPeer()
    await peer.start()
    client = client_for(peer)
    client.on_call(on_call)
    await bounded(client.connect())
    asyncio.ensure_future(client.run())
    for i in range(200):
        await peer.stasis_start(f"probe-{i}")
        if await asyncio.to_thread(probed.wait, 0.05):
            break
    for i in range(CALLS):
        await peer.stasis_start(f"call-{i}")
    return client, peer


async def server_main():
    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0")
    server.on_call(on_call)
    addr = await bounded(server.bind())
    asyncio.ensure_future(server.serve())
    connections = []

    async def dial(channel):
        # The pong comes once the server has read (and routed) the frame
        # before the ping: the calls are read in the order they are sent.
        connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret")
        connections.append(connection)
        await connection.stasis_start(channel)
        await bounded(await connection.ws.ping())

    for i in range(200):
        await dial(f"probe-{i}")
        if await asyncio.to_thread(probed.wait, 0.05):
            break
    for i in range(CALLS):
        await dial(f"call-{i}")
    return server, connections


async def main():
    owner, peer = await (client_main() if KIND == "client" else server_main())
    for _ in range(CALLS):
        assert await asyncio.to_thread(entered.acquire, True, 10)
    if HOW == "close":
        owner.close()
    if KIND == "client":
        await peer.stop()
    else:
        for connection in peer:
            connection.ws.transport.abort()
            connection.reader.cancel()

asyncio.run(main())
go.set()
# Each returned coroutine is gone once the dispatch has dealt with it.
deadline = time.monotonic() + 10
while len(returned) < CALLS or any(ref() is not None for ref in returned):
    assert time.monotonic() < deadline, "the coroutines were kept"
    time.sleep(0.01)
print("ran", len(ran))
"""


@pytest.mark.parametrize("kind", ["client", "server"])
@pytest.mark.parametrize("how", ["close", "leave"], ids=["close-then-leave-loop", "leave-loop"])
async def test_a_coroutine_returned_after_close_or_a_closed_loop_is_closed_quietly(kind, how):
    result = await run_python(CLOSED, args=(kind, how), timeout=60, env={"PYTHONPATH": CHILD_PATH})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "ran 0"
    assert result.stderr == ""


REPORT = """
import asyncio, json, sys, threading, time
import tavrin_control
from peer import ControlPeer
from client_support import bounded, client_for

POOL, BOOMS, OKS = int(sys.argv[1]), 5, 5


class Stderr:
    # Records every write; the first one blocks until released.
    def __init__(self):
        self.writes = []
        self.first = threading.Event()
        self.release = threading.Event()

    def write(self, text):
        self.writes.append(text)
        if not self.first.is_set():
            self.first.set()
            self.release.wait(30)
        return len(text)

    def flush(self):
        pass


class Blocked:
    def __init__(self):
        self.lock = threading.Lock()
        self.entered = 0
        self.release = threading.Event()
        self.probes = []

    def __call__(self, call):
        if call.channel_id.startswith("probe-"):
            self.probes.append(call.channel_id)
            return
        with self.lock:
            self.entered += 1
        self.release.wait(30)


async def start(peer, on_call):
    client = client_for(peer)
    client.on_call(on_call)
    await bounded(client.connect())
    return client, asyncio.ensure_future(client.run())


async def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.005)
    return True


async def main():
    slow_peer, fast_peer = ControlPeer(), ControlPeer()
    await slow_peer.start()
    await fast_peer.start()
    blocked, done, probes = Blocked(), [], []

    async def on_call(call):
        if call.channel_id.startswith("probe-"):
            probes.append(call.channel_id)
        elif call.channel_id.startswith("boom-"):
            raise ValueError(call.channel_id)
        else:
            await call.answer()
            await call.next_event()
            done.append(call.channel_id)

    slow, slow_run = await start(slow_peer, blocked)
    fast, fast_run = await start(fast_peer, on_call)
    stderr = Stderr()
    seen = {}
    try:
        for peer, seen_probes in ((slow_peer, blocked.probes), (fast_peer, probes)):
            for i in range(100):
                await peer.stasis_start(f"probe-{i}")
                if await wait_for(lambda: seen_probes, 0.05):
                    break
        # More plain handlers of the slow client block than the pool has threads.
        for i in range(POOL + 10):
            await slow_peer.stasis_start(f"blocked-{i}")
        seen["pool_full"] = await wait_for(lambda: blocked.entered >= POOL, 30)
        sys.stderr = stderr
        started = time.monotonic()
        for i in range(BOOMS):
            await fast_peer.stasis_start(f"boom-{i}")
        seen["first_write"] = await wait_for(stderr.first.is_set, 3) and time.monotonic() - started
        # The first write blocks: handlers, replies and events go on.
        for i in range(OKS):
            await fast_peer.stasis_start(f"ok-{i}")
            await fast_peer.push_event("ChannelDtmfReceived", channel=f"ok-{i}", payload={"digit": "1"})
        seen["ok_while_blocked"] = await wait_for(lambda: len(done) == OKS, 3)
        stderr.release.set()
        await wait_for(lambda: sum(w.count("ValueError: boom-") for w in stderr.writes) >= BOOMS, 3)
        seen["still_full"] = not blocked.release.is_set()
    finally:
        sys.stderr = sys.__stderr__
        stderr.release.set()
        blocked.release.set()
        for client, run in ((slow, slow_run), (fast, fast_run)):
            client.close()
            await bounded(asyncio.shield(run), 10)
        await slow_peer.stop()
        await fast_peer.stop()
    seen["writes"] = stderr.writes
    print(json.dumps(seen))

asyncio.run(main())
"""


async def test_a_coroutine_handlers_error_is_printed_at_once_and_whole():
    # Every blocking-pool thread is held by a plain handler of another
    # client, and stderr blocks in its first write. Five coroutine handlers
    # raise at about the same time: the first traceback is written at once,
    # later handlers, their replies and events go on while that write
    # blocks, and each traceback comes out in one write of its own.
    result = await run_python(REPORT, args=(str(POOL_THREADS),), timeout=120, env={"PYTHONPATH": CHILD_PATH})
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert seen["pool_full"] and seen["still_full"], seen
    assert seen["first_write"] is not False, "no traceback was written while the blocking pool was full"
    assert seen["first_write"] < 2.0, seen
    assert seen["ok_while_blocked"], "handlers waited for a blocked stderr"
    tracebacks = [w for w in seen["writes"] if "boom-" in w or "Traceback" in w]
    assert sorted(t.splitlines()[-1] for t in tracebacks) == [f"ValueError: boom-{i}" for i in range(5)], tracebacks
    for text in tracebacks:
        assert text.startswith("Traceback (most recent call last):\n") and text.count("Traceback") == 1, text
        assert "in on_call" in text and "raise ValueError(call.channel_id)" in text, text
