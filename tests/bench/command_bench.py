"""Command-path throughput, side by side in one run (not a test).

Starts the reply server (bench_reply_server, one thread, answers every command
at once) and sends the same command frames through, one client at a time,
each with one command in flight and with --window in flight; then the server
pushes --events event frames for one channel, counted where they arrive.
ROWS says what each row measures; --help and the output's header list them.
Prints commands/s, events/s and the ratios of our rows to the floor and to
the websockets client, with the goals beside them, and the median (p50) and
99th percentile (p99) latency of one command in flight of the websockets
client and of ControlClient.command. The command rows then run again against
a second reply server that is not the project's own code (ws_reply_server.py,
on the websockets library, in another process; --other-server none leaves it
out). Last, the sparse rows:
--sparse commands one at a time with a 1 ms pause after each, as an
application that commands now and then, through the websockets client and
ControlClient.command, and --sparse events pushed 1 ms apart, read by a
websockets client and by Call.next_event(); they show the CPU time of the
client's process per command or event, which idle worker threads polling for
the next frame add to.
Then the timed-out reads: --idle-calls calls that get no event, each read in
a loop under asyncio.wait_for with a --idle-limit-ms time limit for
--idle-seconds, as an application that prompts again after each time-out;
the row shows the reads timed out per second, the process's memory (RSS)
before, at the end of that time and after the events, and how late one event
per call, pushed once the readers have run that long, is read.
Last, the queued events (QUEUED_ROWS): events written at once for one call
and for --queued-calls calls, read through the websockets client and through
Call.next_event(), timed from the push and from when they have all reached
the client, and single events pushed to a reader already waiting (p50, p99).

With --base DIR (another build directory, of another tree, with the same
benchmark programs built), every row but bare C++ and websockets runs for
both builds against the same server in the same run, and the table shows them
side by side with the ratio ours / base. With --repeat R every row runs R times,
the rows of one round after another, and the median is shown. Only ratios
within one run mean anything on a shared machine.

    make build
    scripts/env run python3.14 tests/bench/command_bench.py [--count 20000] [--window 100]
        [--events 100000] [--sparse 1000] [--idle-calls 200] [--idle-limit-ms 1]
        [--idle-seconds 3] [--other-server none] [--queued-events 50000] [--queued-calls 100]
        [--queued-per-call 1000] [--pushed 2000] [--base ../other/build] [--repeat 3]
"""

import argparse
import asyncio
import contextlib
import itertools
import json
import os
import resource
import statistics
import sys
import textwrap
import time
from pathlib import Path

import websockets.asyncio.client

ROOT = Path(__file__).resolve().parents[2]
STEP_LIMIT = 300  # seconds any one row may take
WAIT = 10  # seconds any one setup step may take
SPARSE_PAUSE = 0.001  # seconds between the commands (and the events) of the sparse rows

# The rows, as the table names them, and what each measures.
FLOOR = "bare C++"
SESSION = "Session::request"
CROSS_THREAD = "Session::request cross-thread"
WEBSOCKETS = "websockets"
CLIENT = "ControlClient.command"
SINK = "event sink"
NEXT_EVENT = "Call.next_event"
TIMED_OUT = "timed-out reads"
ROWS = {
    FLOOR: "a bare Beast WebSocket client in C++ without the control library (the floor)",
    SESSION: "our Session::request (C++, control library), issued from tasks on the connection's own "
    "thread: no command or reply crosses threads",
    CROSS_THREAD: "the same, issued from tasks started on the runtime's worker threads in turn, so that "
    "commands and replies cross between the issuing thread and the connection's (as those of "
    "ControlClient.command cross from the asyncio loop's thread)",
    WEBSOCKETS: "a pure-Python client on the websockets library, replies matched to commands by id",
    CLIENT: "tavrin_control.ControlClient.command from asyncio, in a child process that imports the "
    "module of the build measured (only when that module has ControlClient)",
    SINK: "events/s: the events counted at a Session's event sink (C++)",
    NEXT_EVENT: "events/s: the events read by Call.next_event() from asyncio, in a child process",
    TIMED_OUT: "reads/s: Call.next_event() under asyncio.wait_for timed out, on --idle-calls calls that get "
    "no event, in a child process; with its memory (RSS) before, at the end of the reading (loaded) and "
    "after one event per call has been read, and how late the last of those events came",
}


def cpu_seconds():
    """The CPU time of this process so far, all its threads, user and system."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def start_server(bench_dir):
    server = await asyncio.create_subprocess_exec(
        str(bench_dir / "bench_reply_server"), "1800", stdout=asyncio.subprocess.PIPE
    )
    line = await asyncio.wait_for(server.stdout.readline(), 10)
    if not line.startswith(b"port "):
        server.kill()
        raise RuntimeError(f"reply server said {line!r}")
    return server, int(line.split()[1])


async def start_websockets_server():
    """The reply server on the websockets library, in a process of its own."""
    server = await asyncio.create_subprocess_exec(
        sys.executable, str(Path(__file__).resolve().parent / "ws_reply_server.py"), "1800",
        stdout=asyncio.subprocess.PIPE
    )
    line = await asyncio.wait_for(server.stdout.readline(), WAIT)
    if not line.startswith(b"port "):
        server.kill()
        raise RuntimeError(f"websockets reply server said {line!r}")
    return server, int(line.split()[1])


async def run_program(*argv, env=None):
    """Runs one benchmark program and returns its JSON line."""
    proc = await asyncio.create_subprocess_exec(
        *map(str, argv), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env
    )
    try:
        out, err = await asyncio.wait_for(proc.communicate(), STEP_LIMIT + 10)
    except TimeoutError:
        proc.kill()
        await proc.wait()
        raise RuntimeError(f"{argv[0]} timed out")
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace').strip()}")
    return json.loads(out.decode().strip().splitlines()[-1])


def frame(request_id):
    """The command a user would build by hand: the same bytes as the session's."""
    return json.dumps(
        {
            "id": f"c-{request_id}",
            "type": "command",
            "module": "sip",
            "verb": "answer",
            "target": {"channel": "bench-channel"},
            "args": {},
        },
        separators=(",", ":"),
    )


async def websockets_commands(port, count, window, pause=0.0):
    """What a user would write on the websockets library: replies matched to
    their command by id through a reader task and a future per command. Each
    lane sleeps `pause` seconds after each of its commands."""
    async with websockets.asyncio.client.connect(f"ws://127.0.0.1:{port}/", compression=None) as ws:
        loop = asyncio.get_running_loop()
        pending = {}
        ids = itertools.count(1)
        taken = itertools.count()

        async def read_replies():
            async for text in ws:
                reply = json.loads(text)
                future = pending.pop(reply["id"], None)
                if future is not None and not future.done():
                    future.set_result(reply)

        async def request():
            request_id = next(ids)
            future = loop.create_future()
            pending[f"c-{request_id}"] = future
            await ws.send(frame(request_id))
            reply = await future
            if reply["status"] != "ok":
                raise RuntimeError(f"reply not ok: {reply}")

        latencies = []

        async def lane():
            while next(taken) < count:
                sent = time.perf_counter()
                await request()
                latencies.append(time.perf_counter() - sent)
                if pause:
                    await asyncio.sleep(pause)

        reader = asyncio.create_task(read_replies())
        start, cpu = time.perf_counter(), cpu_seconds()
        try:
            await asyncio.gather(*(lane() for _ in range(window)))
        finally:
            seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
            reader.cancel()
        return {"commands": count, "seconds": seconds, "cpu": cpu, **percentiles(latencies)}


async def websockets_events(port, count, every_us):
    """What a user would write on the websockets library to read a call's
    events: the server pushes `count` events `every_us` apart; timed, with
    the process's CPU, from the push until the last has been read."""
    async with websockets.asyncio.client.connect(f"ws://127.0.0.1:{port}/", compression=None) as ws:
        start, cpu = time.perf_counter(), cpu_seconds()
        await ws.send(json.dumps({"id": "c-1", "type": "command", "module": "bench", "verb": "push_events",
                                  "target": {"channel": "bench-channel"},
                                  "args": {"count": count, "every_us": every_us}}, separators=(",", ":")))
        seen = 0
        async for text in ws:
            if json.loads(text).get("type") == "event":
                seen += 1
                if seen == count:
                    break
        return {"events": count, "seconds": time.perf_counter() - start, "cpu": cpu_seconds() - cpu}


def percentiles(latencies):
    """The median and the 99th percentile of a row's command latencies (from
    the call to its result), in seconds."""
    if not latencies:
        return {}
    ordered = sorted(latencies)
    return {"p50": ordered[len(ordered) // 2], "p99": ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)]}


# ---- events queued at once, and one event pushed to a waiting reader ----
#
# The same three measurements through the websockets library (what a user
# would write: one task reads the frames, json.loads each and hands it to
# its channel's asyncio.Queue, from which that call's reader takes it) and
# through Call.next_event(). The reply server writes the events of each
# push_events at once, right behind its reply; the queued rows are timed
# from the first push to the last event read.

QUEUED = "queued events"
QUEUED_ROWS = {
    "one": "one call reading --queued-events events pushed at once, timed from the push (events/s)",
    "many": "--queued-calls calls, each reading --queued-per-call events pushed at once, timed from the push "
    "(events/s)",
    "one-queued": "the same as one, timed from when every event has reached the client (its frames are in "
    "websockets' queue, unbounded for this row, or in the call's queue): the reading alone (events/s)",
    "many-queued": "the same as many, timed likewise (events/s)",
    "pushed": "one event pushed to a reader already waiting, --pushed times: p50 and p99 from the push "
    "command to the read (microseconds)",
}


def push_frame(request_id, channel, count, start):
    return json.dumps({"id": f"p-{request_id}", "type": "command", "module": "bench", "verb": "push_events",
                       "target": {"channel": channel}, "args": {"count": count, "start": start}},
                      separators=(",", ":"))


def percentiles_us(samples):
    """The median and the 99th percentile of `samples` (seconds), in microseconds."""
    ordered = sorted(samples)
    return {"p50": ordered[len(ordered) // 2] * 1e6, "p99": ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)] * 1e6}


def arrival_pause(events):
    """How long the queued rows give `events` frames to reach the client."""
    return 0.5 + events / 50000


async def websockets_queued_events(port, mode, count, calls=1):
    """`mode` "one" or "many": `calls` channels of `count` events each, pushed
    at once; with "-queued", timed once they have arrived; "pushed": `count`
    single events to a reader already waiting."""
    queued = mode.endswith("-queued")
    options = {"max_queue": None} if queued else {}
    async with websockets.asyncio.client.connect(f"ws://127.0.0.1:{port}/", compression=None, **options) as ws:
        queues = {}
        ids = itertools.count(1)

        async def dispatch():
            async for text in ws:
                message = json.loads(text)
                if message.get("type") == "event":
                    queue = queues.get(message.get("channel"))
                    if queue is not None:
                        queue.put_nowait({"kind": message["event"], "payload": message.get("payload")})

        reader = None if queued else asyncio.create_task(dispatch())
        try:
            if mode == "pushed":
                queue = queues["bench-pushed"] = asyncio.Queue()
                await ws.send(push_frame(next(ids), "bench-pushed", 0, True))
                await asyncio.wait_for(queue.get(), WAIT)  # the StasisStart
                samples = []
                for _ in range(count):
                    waiting = asyncio.ensure_future(queue.get())
                    await asyncio.sleep(0)  # the reader waits
                    start = time.perf_counter()
                    await ws.send(push_frame(next(ids), "bench-pushed", 1, False))
                    await waiting
                    samples.append(time.perf_counter() - start)
                return {"events": count, **percentiles_us(samples)}
            channels = [f"bench-queued-{i}" for i in range(calls)]
            for channel in channels:
                queues[channel] = asyncio.Queue()

            async def read(channel):
                queue = queues[channel]
                for _ in range(count + 1):  # the StasisStart first
                    await queue.get()

            start = time.perf_counter()
            for channel in channels:
                await ws.send(push_frame(next(ids), channel, count, True))
            if queued:
                # The frames reach websockets' queue meanwhile; nothing reads them yet.
                await asyncio.sleep(arrival_pause(count * calls))
                start = time.perf_counter()
                reader = asyncio.create_task(dispatch())
            await asyncio.gather(*(read(channel) for channel in channels))
            return {"events": count * calls, "seconds": time.perf_counter() - start}
        finally:
            if reader is not None:
                reader.cancel()


async def client_queued_events(port, mode, count, calls=1):
    """The same through ControlClient: each pushed channel is a call, read
    with Call.next_event()."""
    async with running_client(port) as (client, arrived):
        if mode == "pushed":
            await client.command("push_events", module="bench", target={"channel": "bench-pushed"},
                                 args={"count": 0, "start": True})
            call = await asyncio.wait_for(arrived.get(), WAIT)
            samples = []
            for _ in range(count):
                waiting = asyncio.ensure_future(call.next_event())
                await asyncio.sleep(0)  # the reader waits
                start = time.perf_counter()
                pushed = client.command("push_events", module="bench", target={"channel": "bench-pushed"},
                                        args={"count": 1, "start": False})
                await waiting
                samples.append(time.perf_counter() - start)
                await pushed
            return {"events": count, **percentiles_us(samples)}

        async def read(call):
            for _ in range(count):
                if await call.next_event() is None:
                    raise RuntimeError("the call's events ended early")

        start = time.perf_counter()
        pushes = [client.command("push_events", module="bench", target={"channel": f"bench-queued-{i}"},
                                 args={"count": count, "start": True}) for i in range(calls)]
        if mode.endswith("-queued"):
            # A reply written behind every event: once it is here, they are in their calls' queues.
            await asyncio.gather(*pushes)
            await client.command("push_events", module="bench", target={"channel": "bench-marker"},
                                 args={"count": 0, "start": False})
            calls_arrived = [await asyncio.wait_for(arrived.get(), WAIT) for _ in range(calls)]
            start = time.perf_counter()
            await asyncio.gather(*(read(call) for call in calls_arrived))
            return {"events": count * calls, "seconds": time.perf_counter() - start}
        readers = []
        for _ in range(calls):
            readers.append(asyncio.ensure_future(read(await asyncio.wait_for(arrived.get(), WAIT))))
        await asyncio.gather(*readers, *pushes)
        return {"events": count * calls, "seconds": time.perf_counter() - start}


def print_queued(samples, names, options):
    """The queued-events rows: events/s, and p50/p99 in microseconds, by client and build."""
    print(f"\n{QUEUED}: one call of {options.queued_events}, {options.queued_calls} calls of "
          f"{options.queued_per_call}, {options.pushed} pushed one at a time")
    for mode, text in QUEUED_ROWS.items():
        print(textwrap.fill(text, 100, initial_indent=f"  {mode:<13}", subsequent_indent=" " * 15))
    columns = ["websockets"] + names
    print(f"{'':<13}" + "".join(f"{c:>14}" for c in columns) + "".join(f"{f'{n} / ws':>12}" for n in names)
          + "".join(f"{f'{names[0]} / {n}':>14}" for n in names[1:]))

    def median(mode, who, key):
        runs = samples.get((mode, who))
        return statistics.median(r[key] for r in runs) if runs else None

    for mode, key in (("one", "rate"), ("many", "rate"), ("one-queued", "rate"), ("many-queued", "rate"),
                      ("pushed", "p50"), ("pushed", "p99")):
        values = [median(mode, c, key) for c in columns]
        label = mode if mode != "pushed" else key
        cells = "".join(f"{v:>14,.0f}" if v is not None else f"{'-':>14}" for v in values)
        # Rates: ours / websockets, higher is better; latencies: websockets / ours, higher is better.
        flip = key != "rate"
        for v in values[1:]:
            r = (values[0] / v if flip else v / values[0]) if v and values[0] else None
            cells += f"{r:>12.2f}" if r is not None else f"{'-':>12}"
        for v in values[2:]:
            r = (v / values[1] if flip else values[1] / v) if v and values[1] else None
            cells += f"{r:>14.2f}" if r is not None else f"{'-':>14}"
        print(f"{label:<13}{cells}")
    print("(ratios: higher is better for ours; latency ratios are websockets / ours and base / ours)")


# ---- the rows that import the module: run in a child process ----

async def close_client(client):
    result = client.close()
    if asyncio.iscoroutine(result) or isinstance(result, asyncio.Future):
        await asyncio.wait_for(result, WAIT)


async def client_commands(port, count, window, pause_us=0):
    """ControlClient.command from asyncio, `window` tasks issuing in turn,
    each sleeping `pause_us` microseconds after each of its commands."""
    import tavrin_control

    client = tavrin_control.ControlClient("bench", "bench-token", url=f"ws://127.0.0.1:{port}/")
    await asyncio.wait_for(client.connect(), WAIT)
    taken = itertools.count()

    latencies = []

    async def lane():
        while next(taken) < count:
            sent = time.perf_counter()
            await client.command("answer", "sip", target={"channel": "bench-channel"}, args={})
            latencies.append(time.perf_counter() - sent)
            if pause_us:
                await asyncio.sleep(pause_us / 1e6)

    start, cpu = time.perf_counter(), cpu_seconds()
    await asyncio.gather(*(lane() for _ in range(window)))
    seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    await close_client(client)
    return {"commands": count, "seconds": seconds, "cpu": cpu, **percentiles(latencies)}


async def until_run_takes_calls(client, arrived):
    """A call that arrives before run() installed the handler is dropped:
    probes until one comes through to `arrived` (a queue), then empties it."""
    for i in itertools.count():
        if i * 0.05 > WAIT:
            raise RuntimeError("run() never installed its handler")
        await client.command("push_events", module="bench", target={"channel": f"probe-{i}"},
                             args={"count": 0, "start": True})
        try:
            await asyncio.wait_for(arrived.get(), 0.05)
            break
        except TimeoutError:
            pass
    while not arrived.empty():
        arrived.get_nowait()


@contextlib.asynccontextmanager
async def running_client(port):
    """A ControlClient connected to the reply server with run() going, and
    the queue its calls arrive in once run() takes them; closed on the way out."""
    import tavrin_control

    loop = asyncio.get_running_loop()
    arrived = asyncio.Queue()
    client = tavrin_control.ControlClient("bench", "bench-token", url=f"ws://127.0.0.1:{port}/")
    client.on_call(lambda call: loop.call_soon_threadsafe(arrived.put_nowait, call))
    await asyncio.wait_for(client.connect(), WAIT)
    run = asyncio.ensure_future(client.run())
    try:
        await until_run_takes_calls(client, arrived)
        yield client, arrived
    finally:
        client.close()
        try:
            await asyncio.wait_for(asyncio.shield(run), WAIT)
        except Exception:
            run.cancel()


async def client_events(port, count, every_us=0):
    """The server opens a call with a StasisStart and pushes `count` events
    for it, `every_us` apart; timed, with the process's CPU, from the push
    until next_event() has returned the last."""
    async with running_client(port) as (client, calls):
        start, cpu = time.perf_counter(), cpu_seconds()
        await client.command("push_events", module="bench", target={"channel": "bench-channel"},
                             args={"count": count, "start": True, "every_us": every_us})
        call = await asyncio.wait_for(calls.get(), WAIT)
        if call.channel_id != "bench-channel":
            raise RuntimeError(f"a call for {call.channel_id!r}")
        for _ in range(count):
            event = await call.next_event()
            if event is None:
                raise RuntimeError("the call's events ended early")
        seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    return {"events": count, "seconds": seconds, "cpu": cpu}


def rss_mb():
    """The resident memory of this process now, in MB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def client_timed_out_reads(port, calls, limit_us, run_ms):
    """`calls` calls without events, each read in a loop under a `limit_us`
    time limit for `run_ms`; then one event pushed for each, timed from the
    first push until every reader has it."""
    readers = []
    async with running_client(port) as (client, arrived):
        try:
            channels = [f"idle-{i}" for i in range(calls)]
            await asyncio.gather(*(client.command("push_events", module="bench", target={"channel": c},
                                                  args={"count": 0, "start": True}) for c in channels))
            idle = [await asyncio.wait_for(arrived.get(), WAIT) for _ in channels]
            timed_out = 0
            reading = True
            late = []
            pushed = 0.0

            async def read(call):
                nonlocal timed_out
                while True:
                    try:
                        event = await asyncio.wait_for(call.next_event(), limit_us / 1e6)
                    except TimeoutError:
                        if reading:
                            timed_out += 1
                        continue
                    if event is None:
                        raise RuntimeError("a call's events ended")
                    late.append(time.perf_counter() - pushed)
                    return

            before = rss_mb()
            start = time.perf_counter()
            readers = [asyncio.ensure_future(read(call)) for call in idle]
            await asyncio.sleep(run_ms / 1e3)
            reading = False
            seconds = time.perf_counter() - start
            loaded = rss_mb()
            pushed = time.perf_counter()
            await asyncio.gather(*(client.command("push_events", module="bench", target={"channel": c},
                                                  args={"count": 1}) for c in channels))
            await asyncio.wait_for(asyncio.gather(*readers), STEP_LIMIT)
            after = rss_mb()
        finally:
            for reader in readers:
                reader.cancel()
    return {"reads": timed_out, "seconds": seconds, "rss_before": before, "rss_loaded": loaded,
            "rss_after": after, "late": max(late)}


def child_main(argv):
    """`command_bench.py --child commands PORT COUNT WINDOW [PAUSE_US]`,
    `--child events PORT COUNT [EVERY_US]` or `--child timed-out PORT CALLS LIMIT_US
    RUN_MS`: one row, its JSON line on stdout."""
    mode = argv[0]
    numbers = [int(a) for a in argv[1:]] if mode != "queued" else []
    bodies = {"commands": client_commands, "events": client_events, "timed-out": client_timed_out_reads}
    if mode == "queued":
        body = client_queued_events(int(argv[1]), argv[2], *(int(a) for a in argv[3:]))
    else:
        body = bodies[mode](*numbers)
    print(json.dumps(asyncio.run(asyncio.wait_for(body, STEP_LIMIT))))
    return 0


def has_control_client(build):
    """Whether the module of `build` has ControlClient (asked in a child)."""
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    code = "import tavrin_control, sys; sys.exit(0 if hasattr(tavrin_control, 'ControlClient') else 1)"
    return os.spawnve(os.P_WAIT, sys.executable, [sys.executable, "-c", code], env) == 0


async def run_child(build, *argv):
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    return await run_program(sys.executable, Path(__file__).resolve(), "--child", *argv, env=env)


async def bounded(coroutine):
    return await asyncio.wait_for(coroutine, STEP_LIMIT)


def rate(result, key="commands"):
    return result[key] / result["seconds"] if result["seconds"] > 0 else float("inf")


# ---- the table ----

GOALS = [
    # (row, against, what the goal is at 1 and at window in flight; None: no goal)
    (SESSION, FLOOR, 0.7, 0.7),
    (CLIENT, WEBSOCKETS, 1.5, 2.5),
    (CLIENT, FLOOR, None, 0.5),
]
ROW_WIDTH = max(map(len, ROWS)) + 2
RATIO_WIDTH = max(len(f"{a} / {b}") for a, b, *_ in GOALS + [(CROSS_THREAD, FLOOR)]) + 2


def legend(width=100):
    """What each row measures, one row to a paragraph."""
    return "\n".join(
        textwrap.fill(text, width, initial_indent=f"  {name:<{ROW_WIDTH}}", subsequent_indent=" " * (ROW_WIDTH + 2))
        for name, text in ROWS.items()
    )


def print_table(results, names, window, shared):
    """Rates by row and build, the ratios against the goals per build, and
    each row of the first build against the second."""
    print(f"\n{'row':<{ROW_WIDTH}}" + "".join(f"{f'{n} 1':>14}{f'{n} {window}':>14}" for n in names)
          + "   (per second)")
    rows = []
    for row in results:
        if row not in rows:
            rows.append(row)
    for row in rows:
        cells = ""
        for n in names:
            values = results[row].get(n)
            if values is None:
                cells += f"{'-':>14}{'-':>14}"
            else:
                cells += "".join(f"{v:>14,.0f}" if v is not None else f"{'-':>14}" for v in values)
        print(f"{row:<{ROW_WIDTH}}{cells}")

    def ratio(a, b, i):
        if a is None or b is None or a[i] is None or b[i] is None:
            return None
        return a[i] / b[i]

    print(f"\n{'ratio':<{RATIO_WIDTH}}" + "".join(f"{f'{n} 1':>10}{f'{n} {window}':>10}" for n in names)
          + "   goal")
    for ours, other, goal_one, goal_many in GOALS + [(CROSS_THREAD, FLOOR, None, None)]:
        if ours not in results or other not in results:
            continue
        cells = ""
        for n in names:
            mine = results[ours].get(n)
            theirs = results[other].get(n)
            for i in (0, 1):
                r = ratio(mine, theirs, i)
                cells += f"{r:>10.2f}" if r is not None else f"{'-':>10}"
        goal = f"   >= {goal_one or '-'} / {goal_many or '-'}" if goal_one or goal_many else ""
        print(f"{ours + ' / ' + other:<{RATIO_WIDTH}}{cells}{goal}")
    if len(names) > 1:
        print(f"\n{names[0] + ' / ' + names[1]:<{RATIO_WIDTH}}{'1':>10}{window:>10}")
        for row in rows:
            a, b = results[row].get(names[0]), results[row].get(names[1])
            if a is None or b is None or row in shared:
                continue
            print(f"{row:<{RATIO_WIDTH}}" + "".join(f"{ratio(a, b, i):>10.2f}" if ratio(a, b, i) else f"{'-':>10}" for i in (0, 1)))


def print_latency(samples, names):
    """p50 and p99 of one command in flight, microseconds, by row and build
    (medians over the rounds)."""
    print(f"\n{'latency, 1 in flight':<{ROW_WIDTH}}" + "".join(f"{n + ' p50':>12}{n + ' p99':>12}" for n in names)
          + "   (microseconds)")
    for row in dict.fromkeys(row for row, _ in samples):
        cells = ""
        for n in names:
            runs = samples.get((row, n)) or samples.get((row, "-"))
            for key in ("p50", "p99"):
                cells += f"{statistics.median(r[key] for r in runs) * 1e6:>12,.0f}" if runs else f"{'-':>12}"
        print(f"{row:<{ROW_WIDTH}}{cells}")


def print_sparse(samples, names, count):
    """The sparse rows: CPU microseconds per command or event, by row and build."""
    print(f"\nsparse: {count} commands, one in flight, a {SPARSE_PAUSE * 1e3:g} ms pause after each; "
          f"{count} events, {SPARSE_PAUSE * 1e3:g} ms apart")
    print(f"{'row':<{ROW_WIDTH}}" + "".join(f"{n + ' cpu':>14}" for n in names)
          + "   (CPU microseconds per command or event)")
    for row in dict.fromkeys(row for row, _ in samples):
        cells = ""
        for n in names:
            values = samples.get((row, n)) or samples.get((row, "-"))
            cells += f"{statistics.median(values):>14,.0f}" if values else f"{'-':>14}"
        print(f"{row:<{ROW_WIDTH}}{cells}")


def print_timed_out(samples, names, calls, limit_ms, seconds):
    """The timed-out reads row: reads timed out per second, memory and how
    late the events pushed afterwards came, by build (the median round's)."""
    print(f"\n{TIMED_OUT}: {calls} idle calls, each reading under a {limit_ms:g} ms time limit for {seconds:g} s")
    print(f"{'build':<8}{'timed out/s':>14}{'RSS before':>12}{'loaded':>10}{'after':>10}{'event late':>12}")
    for n in names:
        runs = samples.get(n)
        if not runs:
            continue
        runs = sorted(runs, key=lambda r: rate(r, "reads"))
        r = runs[len(runs) // 2]
        print(f"{n:<8}{rate(r, 'reads'):>14,.0f}{r['rss_before']:>9.1f} MB{r['rss_loaded']:>7.1f} MB"
              f"{r['rss_after']:>7.1f} MB{r['late']:>10.3f} s")


def cpus():
    """The processors this process may run on, and how many the machine has
    when that is more."""
    allowed, online = os.process_cpu_count(), os.cpu_count()
    return f"{allowed} CPUs" if allowed == online else f"{allowed} CPUs (of {online})"


async def main():
    parser = argparse.ArgumentParser(description=__doc__, epilog="rows:\n" + legend(),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=20000, help="commands per row (default 20000)")
    parser.add_argument("--window", type=int, default=100, help="commands in flight (default 100)")
    parser.add_argument("--events", type=int, default=100000, help="events pushed (default 100000)")
    parser.add_argument("--sparse", type=int, default=1000, help="commands of the sparse rows (default 1000)")
    parser.add_argument("--idle-calls", type=int, default=200,
                        help="calls of the timed-out reads row (default 200; 0 leaves the row out)")
    parser.add_argument("--idle-limit-ms", type=float, default=1.0,
                        help="the time limit of each of their reads, ms (default 1)")
    parser.add_argument("--idle-seconds", type=float, default=3.0,
                        help="how long they read before the events come, s (default 3)")
    parser.add_argument("--other-server", choices=("websockets", "none"), default="websockets",
                        help="a second reply server, not the project's own code, that the command rows also run "
                        "against: websockets (the websockets library, in another process; default) or none")
    parser.add_argument("--queued-events", type=int, default=50000,
                        help="events of the one-call queued row (default 50000; 0 leaves the queued rows out)")
    parser.add_argument("--queued-calls", type=int, default=100, help="calls of the many-calls queued row (default 100)")
    parser.add_argument("--queued-per-call", type=int, default=1000,
                        help="events per call of the many-calls queued row (default 1000)")
    parser.add_argument("--pushed", type=int, default=2000,
                        help="single events pushed to a waiting reader (default 2000)")
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"), help="build directory")
    parser.add_argument("--base", help="a second build directory to measure beside --build")
    parser.add_argument("--repeat", type=int, default=1, help="rounds; the median is shown (default 1)")
    options = parser.parse_args()
    count, window = options.count, options.window
    builds = {"ours": (ROOT / options.build).resolve()}
    if options.base:
        builds["base"] = Path(options.base).resolve()

    load = os.getloadavg()
    print(
        f"command path: {count} commands per row, 1 and {window} in flight, {options.events} events, "
        f"{options.repeat} round(s); {cpus()}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"
    )
    for name, build in builds.items():
        print(f"  {name}: {build}")
    print("rows:\n" + legend())
    server, port = await start_server(builds["ours"] / "tests" / "bench")
    other = await start_websockets_server() if options.other_server == "websockets" else None
    try:
        # The builds whose module has ControlClient (each asked once, in a child).
        with_client = {name for name, build in builds.items() if has_control_client(build)}
        # (row, build name or "-" for the shared rows, run(window) or run())
        def command_steps(port):
            steps = [
                (FLOOR, "-", lambda w: run_program(builds["ours"] / "tests/bench/bench_raw_client", port, count, w)),
                (WEBSOCKETS, "-", lambda w: websockets_commands(port, count, w)),
            ]
            for name, build in builds.items():
                client = build / "tests/bench/bench_session_client"
                steps.append((SESSION, name, lambda w, c=client: run_program(c, "commands", port, count, w)))
                steps.append((CROSS_THREAD, name,
                              lambda w, c=client: run_program(c, "commands", port, count, w, "spread")))
                if name in with_client:
                    steps.append((CLIENT, name, lambda w, b=build: run_child(b, "commands", port, count, w)))
            return steps

        steps = command_steps(port)
        other_steps = command_steps(other[1]) if other else []
        pause_us = round(SPARSE_PAUSE * 1e6)
        sparse_steps = [(WEBSOCKETS, "-", lambda: websockets_commands(port, options.sparse, 1, SPARSE_PAUSE))]
        for name, build in builds.items():
            if name in with_client:
                sparse_steps.append(
                    (CLIENT, name, lambda b=build: run_child(b, "commands", port, options.sparse, 1, pause_us)))
        sparse_steps.append((f"{WEBSOCKETS} events", "-", lambda: websockets_events(port, options.sparse, pause_us)))
        for name, build in builds.items():
            if name in with_client:
                sparse_steps.append(
                    (NEXT_EVENT, name, lambda b=build: run_child(b, "events", port, options.sparse, pause_us)))
        event_steps = []
        for name, build in builds.items():
            client = build / "tests/bench/bench_session_client"
            event_steps.append((SINK, name, lambda c=client: run_program(c, "events", port, options.events)))
            if name in with_client:
                event_steps.append((NEXT_EVENT, name, lambda b=build: run_child(b, "events", port, options.events)))

        idle_steps = []
        if options.idle_calls > 0:
            idle_args = (options.idle_calls, round(options.idle_limit_ms * 1e3), round(options.idle_seconds * 1e3))
            for name, build in builds.items():
                if name in with_client:
                    idle_steps.append((name, lambda b=build: run_child(b, "timed-out", port, *idle_args)))

        queued_steps = []
        if options.queued_events > 0:
            shapes = [("one", options.queued_events, 1), ("many", options.queued_per_call, options.queued_calls),
                      ("one-queued", options.queued_events, 1),
                      ("many-queued", options.queued_per_call, options.queued_calls), ("pushed", options.pushed, 1)]
            for mode, n, calls in shapes:
                queued_steps.append((mode, "websockets", lambda m=mode, n=n, c=calls: websockets_queued_events(port, m, n, c)))
                for name, build in builds.items():
                    if name in with_client:
                        queued_steps.append((mode, name, lambda b=build, m=mode, n=n, c=calls:
                                             run_child(b, "queued", port, m, n, c)))

        samples, sparse, idle, queued = {}, {}, {}, {}
        # The command rows against the second server, and the latencies of
        # one in flight against each: (server, row, name) -> results.
        other_samples, latency = {}, {}
        for _ in range(options.repeat):
            for mode, who, run in queued_steps:
                result = await bounded(run())
                if "seconds" in result:
                    result["rate"] = rate(result, "events")
                queued.setdefault((mode, who), []).append(result)
            for server_name, server_steps, into in (("C++", steps, samples), ("other", other_steps, other_samples)):
                for row, name, run in server_steps:
                    for i, w in enumerate((1, window)):
                        result = await bounded(run(w))
                        into.setdefault((row, name, i), []).append(rate(result))
                        if i == 0 and "p50" in result:
                            latency.setdefault(server_name, {}).setdefault((row, name), []).append(result)
            for row, name, run in event_steps:
                samples.setdefault((row, name, 0), []).append(rate(await bounded(run()), "events"))
            for row, name, run in sparse_steps:
                result = await bounded(run())
                per = result["commands"] if "commands" in result else result["events"]
                sparse.setdefault((row, name), []).append(result["cpu"] / per * 1e6)
            for name, run in idle_steps:
                idle.setdefault(name, []).append(await bounded(run()))

        def tabulate(samples):
            results = {}
            for (row, name, i), values in samples.items():
                cells = results.setdefault(row, {}).setdefault(name, [None, None])
                cells[i] = statistics.median(values)
            # The shared rows are the same for every build.
            shared = {row for row, cells in results.items() if "-" in cells}
            for row in shared:
                results[row] = {n: results[row]["-"] for n in builds}
            return results, shared

        print("\nagainst the C++ reply server (bench_reply_server):")
        results, shared = tabulate(samples)
        print_table(results, list(builds), window, shared)
        print(f"\n({SINK} and {NEXT_EVENT}: events/s in the first column)")
        if "C++" in latency:
            print_latency(latency["C++"], list(builds))
        if other_samples:
            print("\nagainst the websockets reply server (ws_reply_server.py, another process):")
            other_results, other_shared = tabulate(other_samples)
            print_table(other_results, list(builds), window, other_shared)
            if "other" in latency:
                print_latency(latency["other"], list(builds))
        print_sparse(sparse, list(builds), options.sparse)
        if idle_steps:
            print_timed_out(idle, list(builds), options.idle_calls, options.idle_limit_ms, options.idle_seconds)
        if queued_steps:
            print_queued(queued, [n for n in builds if n in with_client], options)
    finally:
        for process in (server, other[0] if other else None):
            if process is not None:
                process.kill()
                await process.wait()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.exit(child_main(sys.argv[2:]))
    sys.exit(asyncio.run(main()))
