"""A handler that blocks (a plain on_call or on_app_event handler waiting on a
lock, the way one calls a blocking database client) holds up neither the
connection it came from nor the other calls on it: their commands are
answered at the usual latency, their events arrive, and a reply timeout fires
on time. Each case runs in a child process with one worker thread, so that
every connection, its timers and the handler's dispatch task share that one
worker."""

import json
import os
import sys
from pathlib import Path

import pytest

from peer import run_python

pytest.importorskip("tavrin_control")

HERE = Path(__file__).resolve().parent

# How long the handler blocks. Everything measured happens inside this
# window, and the child checks that the handler was still blocked at the end.
BLOCK = 4.0
# Commands of other calls while the handler blocks; usually about a
# millisecond each.
USUAL_LATENCY = 0.5
# A 1 s reply timeout fires within this window.
TIMEOUT_WINDOW = (0.9, 1.8)

COMMON = f"""
import asyncio, json, sys, threading, time
import tavrin_control
from peer import Answer, Script, ControlPeer, dial_call
from client_support import CallCatcher, bounded, client_for, running

BLOCK = {BLOCK}


class Blocker:
    # A plain handler that blocks until released or BLOCK has passed.
    def __init__(self):
        self.blocked = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()

    def __call__(self, *_):
        self.blocked.set()
        self.release.wait(BLOCK)
        self.returned.set()

    async def wait_blocked(self):
        deadline = time.monotonic() + 5
        while not self.blocked.is_set():
            assert time.monotonic() < deadline, "the handler was never called"
            await asyncio.sleep(0.01)


async def measure(blocker, calls, push_event, client=None):
    # While the handler blocks: how long a command without a reply takes to
    # time out, measured from before the other commands, the latencies of
    # commands of the other calls, and of an event of one of them.
    async def time_out():
        started = time.monotonic()
        try:
            await bounded(calls[1].hangup(), 10)
            return None, time.monotonic() - started
        except tavrin_control.ControlError as error:
            return str(error), time.monotonic() - started

    timing = asyncio.ensure_future(time_out())
    latencies = []
    for _ in range(5):
        for call in calls:
            started = time.monotonic()
            await bounded(call.answer(), 10)
            latencies.append(time.monotonic() - started)
        if client is not None:
            started = time.monotonic()
            await bounded(client.command("ping"), 10)
            latencies.append(time.monotonic() - started)
    started = time.monotonic()
    await push_event()
    event = await bounded(calls[0].next_event(), 10)
    event_latency = time.monotonic() - started
    timeout, timed_out_after = await timing
    print(json.dumps({{
        "latencies": latencies, "event": event["kind"], "event_latency": event_latency,
        "timeout": timeout, "timed_out_after": timed_out_after,
        "still_blocked": not blocker.returned.is_set()}}))
    blocker.release.set()
"""

CLIENT = COMMON + """
async def main(blocked_in):
    peer = ControlPeer()
    await peer.start()
    try:
        peer.answer("hangup", Answer.silence())
        blocker, catcher = Blocker(), CallCatcher()

        def on_call(call):
            return blocker() if call.channel_id == "slow" else catcher(call)

        client = client_for(peer, reply_timeout_ms=1000)
        if blocked_in == "on_app_event":
            client.on_app_event(blocker)
        async with running(client, peer, on_call):
            calls = []
            for channel in ("ch-1", "ch-2"):
                await peer.stasis_start(channel)
                calls.append(await catcher.next())
            if blocked_in == "on_call":
                await peer.stasis_start("slow")
            else:
                await peer.push_event("DeviceStateChanged", payload={"device": "d1"})
            await blocker.wait_blocked()
            await measure(blocker, calls,
                          lambda: peer.push_event("ChannelDtmfReceived", channel="ch-1",
                                                  payload={"digit": "5"}),
                          client)
    finally:
        await peer.stop()

asyncio.run(main(sys.argv[1]))
"""

SERVER = COMMON + """
async def main(_):
    blocker, catcher = Blocker(), CallCatcher()

    def on_call(call):
        return blocker() if call.channel_id == "slow" else catcher(call)

    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0", reply_timeout_ms=1000)
    server.on_call(on_call)
    addr = await bounded(server.bind())
    serving = asyncio.ensure_future(server.serve())
    script = Script()
    script.answer("hangup", Answer.silence())
    connections = []
    try:
        calls = []
        for channel in ("ch-1", "ch-2", "slow"):
            connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret", script=script)
            connections.append(connection)
            await connection.stasis_start(channel)
            if channel != "slow":
                calls.append(await catcher.next())
        await blocker.wait_blocked()
        await measure(blocker, calls,
                      lambda: connections[0].push_event("ChannelDtmfReceived", channel="ch-1",
                                                        payload={"digit": "5"}))
    finally:
        server.close()
        serving.cancel()
        for connection in connections:
            await connection.drop()
            connection.reader.cancel()

asyncio.run(main(None))
"""


@pytest.mark.parametrize("script, blocked_in", [
    (CLIENT, "on_call"),
    (CLIENT, "on_app_event"),
    (SERVER, "on_call"),
], ids=["client-on_call", "client-on_app_event", "server-on_call"])
async def test_a_blocking_handler_holds_up_no_other_call(script, blocked_in):
    path = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    result = await run_python(script, args=(blocked_in,), timeout=60,
                              env={"TAVRIN_CONTROL_WORKER_THREADS": "1", "PYTHONPATH": path})
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert seen["still_blocked"], seen
    assert max(seen["latencies"]) < USUAL_LATENCY, seen
    assert seen["event"] == "ChannelDtmfReceived" and seen["event_latency"] < USUAL_LATENCY, seen
    assert seen["timeout"] == "timed out awaiting a reply after 1s", seen
    assert TIMEOUT_WINDOW[0] < seen["timed_out_after"] < TIMEOUT_WINDOW[1], seen


# The blocking pool's size: plain handlers beyond it wait for a thread.
POOL_THREADS = 512

FULL_POOL = """
import asyncio, json, sys, threading, time
from peer import ControlPeer
from client_support import bounded, client_for

BLOCKED, FAST, POOL_THREADS = int(sys.argv[2]), 20, int(sys.argv[3])


class NoReaderLoop(asyncio.SelectorEventLoop):
    # A loop that cannot watch descriptors: results reach it from a thread.
    def add_reader(self, *args):
        raise NotImplementedError


class Blocked:
    # The plain handler of every call of one client: it blocks until released.
    def __init__(self):
        self.lock = threading.Lock()
        self.entered = self.returned = 0
        self.release = threading.Event()
        self.probed = threading.Event()

    def __call__(self, call):
        if call.channel_id.startswith("probe-"):
            self.probed.set()
            return
        with self.lock:
            self.entered += 1
        self.release.wait(30)
        with self.lock:
            self.returned += 1


async def probe(peer, probed):
    # Calls until one reaches the handler that run() installed.
    for i in range(200):
        await peer.stasis_start(f"probe-{i}")
        if await asyncio.to_thread(probed.wait, 0.05):
            return
    raise AssertionError("run() never installed its handler")


async def main():
    slow_peer, fast_peer = ControlPeer(), ControlPeer()
    await slow_peer.start()
    await fast_peer.start()
    blocked = Blocked()
    sent, seen = {}, {}
    probed = threading.Event()

    async def on_call(call):
        # Entered, a command's result and an event delivered, while every
        # thread of the blocking pool is held by a plain handler.
        if call.channel_id.startswith("probe-"):
            probed.set()
            return
        seen[call.channel_id] = [time.monotonic()]
        await call.answer()
        seen[call.channel_id].append(time.monotonic())
        event = await call.next_event()
        assert event["kind"] == "ChannelDtmfReceived", event
        seen[call.channel_id].append(time.monotonic())

    async def on_app_event(name, payload):
        seen[name] = [time.monotonic()]

    slow, fast = client_for(slow_peer), client_for(fast_peer)
    slow.on_call(blocked)
    fast.on_call(on_call)
    fast.on_app_event(on_app_event)
    await bounded(slow.connect())
    await bounded(fast.connect())
    runs = [asyncio.ensure_future(slow.run()), asyncio.ensure_future(fast.run())]
    try:
        await probe(slow_peer, blocked.probed)
        await probe(fast_peer, probed)
        for i in range(BLOCKED):
            await slow_peer.stasis_start(f"blocked-{i}")
        deadline = time.monotonic() + 30
        while blocked.entered < min(BLOCKED, POOL_THREADS):
            assert time.monotonic() < deadline, f"only {blocked.entered} plain handlers entered"
            await asyncio.sleep(0.01)
        for i in range(FAST):
            channel = f"fast-{i}"
            sent[channel] = time.monotonic()
            await fast_peer.stasis_start(channel)
            await fast_peer.push_event("ChannelDtmfReceived", channel=channel, payload={"digit": "1"})
        sent["DeviceStateChanged"] = time.monotonic()
        await fast_peer.push_event("DeviceStateChanged", payload={"device": "d1"})
        deadline = time.monotonic() + 10
        while len([v for k, v in seen.items() if len(v) == 3 or k == "DeviceStateChanged"]) < FAST + 1:
            if time.monotonic() > deadline:
                break
            await asyncio.sleep(0.01)
        late = {k: [t - sent[k] for t in v] for k, v in seen.items()}
        entered_then, returned_then = blocked.entered, blocked.returned
        blocked.release.set()
        # The plain handlers that waited for a thread run once threads are free.
        deadline = time.monotonic() + 30
        while blocked.returned < BLOCKED and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        print(json.dumps({"late": late, "entered_then": entered_then, "returned_then": returned_then,
                          "returned": blocked.returned}))
    finally:
        blocked.release.set()
        slow.close()
        fast.close()
        for run in runs:
            await bounded(asyncio.shield(run), 10)
        await slow_peer.stop()
        await fast_peer.stop()

loop = NoReaderLoop() if sys.argv[1] == "no-add-reader" else asyncio.new_event_loop()
try:
    loop.run_until_complete(main())
finally:
    loop.close()
"""


@pytest.mark.parametrize("loop_kind", ["selector", "no-add-reader"])
async def test_coroutine_handlers_and_deliveries_never_wait_behind_a_full_blocking_pool(loop_kind):
    # More plain handlers block than the blocking pool has threads. Calls of
    # another client, whose handlers are coroutine functions, are handled at
    # once all the same: the handlers are entered, a command's result and an
    # event reach them (also on a loop that cannot watch descriptors, which
    # gets them from a thread), and so does an application event. The plain
    # handlers beyond the pool's threads run once threads are free: none is
    # lost.
    blocked = POOL_THREADS + 88
    path = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    result = await run_python(FULL_POOL, args=(loop_kind, str(blocked), str(POOL_THREADS)), timeout=120,
                              env={"PYTHONPATH": path})
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    late = seen["late"]
    assert seen["entered_then"] == POOL_THREADS and seen["returned_then"] == 0, seen
    assert sorted(late) == sorted([f"fast-{i}" for i in range(20)] + ["DeviceStateChanged"]), late
    incomplete = {k: v for k, v in late.items() if k.startswith("fast-") and len(v) != 3}
    assert incomplete == {}, f"{len(incomplete)} of 20 coroutine handlers did not get their result and event"
    slowest = max(max(v) for v in late.values())
    assert slowest < 2.0, late
    assert seen["returned"] == blocked, seen


NO_THREADS = """
import asyncio, json, os, resource, sys, threading, time

# Everything this reads from the checkout is loaded first: the checkout may
# be readable by its owner alone.
import tavrin_control
from peer import Answer, ControlPeer, event_frame
from client_support import bounded, client_for

# Thread limits bind only a process that is not root: as root, become a user
# of our own that runs nothing else, so the limit counts this process alone.
if os.geteuid() == 0:
    os.setgid(2_000_000_000 + os.getpid() % 1_000_000)
    os.setuid(2_000_000_000 + os.getpid() % 1_000_000)

HANDLER_SLEEP = 2.0


def threads_can_start():
    try:
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
        return True
    except RuntimeError:
        return False


async def main():
    peer = ControlPeer()
    await peer.start()
    entered = []
    probed = asyncio.Event()

    def on_call(call):
        entered.append(time.monotonic())
        time.sleep(HANDLER_SLEEP)

    async def on_app_event(name, payload):
        probed.set()

    client = client_for(peer)
    client.on_call(on_call)
    client.on_app_event(on_app_event)
    run = asyncio.ensure_future(client.run())
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    try:
        await peer.next_command("hello")
        # The coroutine handler of an application event runs on this loop:
        # once it has run, run() has installed both handlers, and the
        # blocking pool has never made a thread.
        for _ in range(100):
            await peer.push_event("Probe")
            try:
                await asyncio.wait_for(probed.wait(), 0.05)
                break
            except TimeoutError:
                pass
        assert probed.is_set(), "run() never installed its handlers"
        assert await bounded(client.command("warm")) is None

        # No thread can be made from now on.
        resource.setrlimit(resource.RLIMIT_NPROC, (0, hard))
        if threads_can_start():
            print(json.dumps({"skip": "threads still start under RLIMIT_NPROC"}))
            return
        peer.answer("go", Answer.ok(None, then=(event_frame("StasisStart", channel="ch-1", app="test-app",
                                                            payload={}),)))
        assert await bounded(client.command("go")) is None
        await asyncio.sleep(0.1)  # the call has been routed and handed over
        started = time.monotonic()
        assert await bounded(client.command("ping")) is None
        reply_after = time.monotonic() - started
        entered_without_threads = len(entered)

        # Threads can be had again: a pool thread runs the handler.
        raised = time.monotonic()
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
        deadline = time.monotonic() + 5
        while not entered and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        print(json.dumps({"reply_after": reply_after, "entered_without_threads": entered_without_threads,
                          "entered_after_raise": [t - raised for t in entered]}))
    finally:
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
        client.close()
        await bounded(asyncio.shield(run), 10)
        await peer.stop()

asyncio.run(main())
"""


async def test_with_no_thread_to_be_had_a_plain_handler_waits_for_one_and_holds_up_nothing():
    # A plain handler's call handed over when no thread can be made (the
    # process's thread limit reached) and the blocking pool has none waits in
    # the pool's queue for one; meanwhile the connection it came from goes
    # on, and a command's reply comes at once. Once threads can be had, a
    # thread of the pool runs the handler.
    path = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    result = await run_python(NO_THREADS, timeout=30, env={"TAVRIN_CONTROL_WORKER_THREADS": "1", "PYTHONPATH": path})
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    if "skip" in seen:
        pytest.skip(seen["skip"])
    assert seen["reply_after"] < 0.5, seen
    assert seen["entered_without_threads"] == 0, seen
    assert len(seen["entered_after_raise"]) == 1 and seen["entered_after_raise"][0] < 2.0, seen
