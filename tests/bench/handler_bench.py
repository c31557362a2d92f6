"""Handler entry: how soon on_call handlers are entered (not a test).

Each row sends a batch of calls at once and times, from just before the
write, the entry of every handler: a coroutine handler's when its coroutine
starts running on the loop, a plain one's when the blocking pool's thread
calls it. The loop is idle, busy (--readers tasks that each loop on
asyncio.wait_for(future, 0.001), as readers with a short time limit do), or
shares the interpreter with one CPU-bound Python thread. The client rows
write --calls StasisStart frames (--cpu-calls beside the CPU-bound thread) in
one write to a dial-out ControlClient; the server rows write one StasisStart
on each of --server-calls per-call connections to a ControlServer, one after
another without a pause. Every row runs in a child process that imports the
module of the build measured, with the peer in that process too.

Prints calls/s (the calls over the time until the last handler was entered),
the median entry and that of the last call. With --base DIR (another build
directory) every row runs for both builds in the same run, side by side, with
the ratio ours / base; with --repeat R each row runs R times (the rows of one
round after another) and the median is shown. Only ratios within one run mean
anything on a shared machine.

    make build
    scripts/env run python3.14 tests/bench/handler_bench.py [--calls 2000] [--cpu-calls 300]
        [--server-calls 1000] [--readers 200] [--base ../other/build] [--repeat 3]
"""

import argparse
import asyncio
import json
import os
import resource
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

# A row's time limit, and running a child bounded by it that prints a JSON line.
from command_bench import STEP_LIMIT, run_program  # noqa: E402

WAIT = 30  # seconds any one setup step may take
READ_LIMIT = 0.001  # the busy readers' time limit
SETTLE = 0.2  # seconds the load runs before the calls are written

LOADS = {
    "idle": "nothing else runs",
    "busy": "the --readers tasks loop on asyncio.wait_for(future, 0.001)",
    "cpu": "one Python thread beside the loop counts without end",
}


# ---- the child: one row ----

class Entries:
    """The monotonic time each handler was entered, and when all were."""

    def __init__(self, count):
        self.count = count
        self.times = []
        self.lock = threading.Lock()
        self.all_in = threading.Event()
        self.probed = threading.Event()

    def enter(self, channel):
        now = time.monotonic()
        if channel.startswith("probe-"):
            self.probed.set()
            return
        with self.lock:
            self.times.append(now)
            if len(self.times) == self.count:
                self.all_in.set()

    def handler(self, kind):
        if kind == "coroutine":
            async def on_call(call):
                self.enter(call.channel_id)
        else:
            def on_call(call):
                self.enter(call.channel_id)
        return on_call


class Load:
    """What runs beside the handlers while the calls come."""

    def __init__(self, kind, readers):
        self.kind, self.readers = kind, readers
        self.stop = threading.Event()
        self.tasks, self.thread = [], None

    async def read(self):
        loop = asyncio.get_running_loop()
        while not self.stop.is_set():
            try:
                await asyncio.wait_for(loop.create_future(), READ_LIMIT)
            except TimeoutError:
                pass

    def spin(self):
        count = 0
        while not self.stop.is_set():
            count += 1

    def start(self):
        if self.kind == "busy":
            self.tasks = [asyncio.ensure_future(self.read()) for _ in range(self.readers)]
        elif self.kind == "cpu":
            self.thread = threading.Thread(target=self.spin, daemon=True)
            self.thread.start()

    async def end(self):
        self.stop.set()
        if self.tasks:
            await asyncio.wait_for(asyncio.gather(*self.tasks), WAIT)
        if self.thread:
            self.thread.join(WAIT)


async def until_probed(send, entries):
    # run() and serve() install their handlers a little after they start.
    for i in range(200):
        await send(f"probe-{i}")
        if await asyncio.to_thread(entries.probed.wait, 0.05):
            return
    raise RuntimeError("the handlers were never installed")


async def timed_entries(entries, load, write):
    load.start()
    await asyncio.sleep(SETTLE)
    written = time.monotonic()
    write()
    try:
        if not await asyncio.to_thread(entries.all_in.wait, STEP_LIMIT - 30):
            raise RuntimeError(f"only {len(entries.times)} of {entries.count} handlers were entered")
    finally:
        await load.end()
    return [t - written for t in entries.times]


async def client_row(kind, load, count, readers):
    import tavrin_control
    from peer import ControlPeer, event_frame

    peer = ControlPeer()
    await peer.start()
    entries = Entries(count)
    client = tavrin_control.ControlClient("test-app", "secret", url=peer.url)
    client.on_call(entries.handler(kind))
    await asyncio.wait_for(client.connect(), WAIT)
    run = asyncio.ensure_future(client.run())
    try:
        await until_probed(peer.stasis_start, entries)
        texts = [event_frame("StasisStart", channel=f"ch-{i}", app=peer.app, payload={}) for i in range(count)]
        return await timed_entries(entries, Load(load, readers), lambda: peer.current.burst(texts))
    finally:
        client.close()
        await asyncio.wait_for(asyncio.shield(run), WAIT)
        await peer.stop()


async def server_row(kind, load, count, readers):
    import tavrin_control
    from peer import dial_call, event_frame

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    entries = Entries(count)
    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0")
    server.on_call(entries.handler(kind))
    addr = await asyncio.wait_for(server.bind(), WAIT)
    serving = asyncio.ensure_future(server.serve())
    connections = []

    async def dial():
        connection = await dial_call(f"ws://{addr}/", authorization="Bearer secret", timeout=WAIT)
        connections.append(connection)
        return connection

    async def probe(channel):
        await (await dial()).stasis_start(channel)

    try:
        await until_probed(probe, entries)
        calls = []
        for _ in range(0, count, 50):
            calls += await asyncio.gather(*(dial() for _ in range(min(50, count - len(calls)))))

        def write():
            for i, call in enumerate(calls):
                call.burst([event_frame("StasisStart", channel=f"ch-{i}", app="test-app", payload={})])

        return await timed_entries(entries, Load(load, readers), write)
    finally:
        server.close()
        serving.cancel()
        for connection in connections:
            connection.ws.transport.abort()
            connection.reader.cancel()


def child_main(argv):
    """`handler_bench.py --child client|server coroutine|plain LOAD COUNT
    READERS`: one row, the entry times (seconds after the write) as a JSON
    line on stdout."""
    side, kind, load, count, readers = argv[0], argv[1], argv[2], int(argv[3]), int(argv[4])
    body = (client_row if side == "client" else server_row)(kind, load, count, readers)
    latencies = asyncio.run(asyncio.wait_for(body, STEP_LIMIT))
    print(json.dumps({"latencies": latencies}))
    return 0


# ---- the parent: the rows, side by side ----

async def run_child(build, *argv):
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    result = await run_program(sys.executable, Path(__file__).resolve(), "--child", *argv, env=env)
    return result["latencies"]


def summary(latencies):
    last = max(latencies)
    return {"rate": len(latencies) / last if last > 0 else float("inf"), "median": statistics.median(latencies),
            "last": last}


def rows(options):
    """(name, child arguments) of every row."""
    out = []
    for side, load, count in (("client", "idle", options.calls), ("client", "busy", options.calls),
                              ("client", "cpu", options.cpu_calls), ("server", "busy", options.server_calls)):
        for kind in ("coroutine", "plain"):
            out.append((f"{side} {kind} {load} x{count}", (side, kind, load, count, options.readers)))
    return out


def print_table(results, names):
    width = max(len(row) for row in results) + 2
    print(f"\n{'row':<{width}}{'build':<8}{'calls/s':>12}{'median ms':>12}{'last ms':>12}")
    for row, by_build in results.items():
        for n, name in enumerate(names):
            s = by_build[name]
            print(f"{row if n == 0 else '':<{width}}{name:<8}{s['rate']:>12,.0f}{s['median'] * 1e3:>12.1f}"
                  f"{s['last'] * 1e3:>12.1f}")
        if len(names) > 1:
            a, b = by_build[names[0]], by_build[names[1]]
            print(f"{'':<{width}}{'ratio':<8}{a['rate'] / b['rate']:>12.2f}{a['median'] / b['median']:>12.2f}"
                  f"{a['last'] / b['last']:>12.2f}")


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / os.environ.get("BUILD_DIR", "build"))
    parser.add_argument("--base", type=Path, help="another build directory, measured side by side")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--cpu-calls", type=int, default=300)
    parser.add_argument("--server-calls", type=int, default=1000)
    parser.add_argument("--readers", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=1)
    options = parser.parse_args()
    builds = {"ours": options.build.resolve()}
    if options.base:
        builds["base"] = options.base.resolve()
    print(f"handler entry, {os.cpu_count()} processors; latencies from just before the write; "
          f"median of {options.repeat} run(s) each")
    for load, text in LOADS.items():
        print(f"  {load}: {text}")
    samples = {}
    for _ in range(options.repeat):
        for row, argv in rows(options):
            for name, build in builds.items():
                samples.setdefault(row, {}).setdefault(name, []).append(summary(await run_child(build, *argv)))
    results = {row: {name: {key: statistics.median(s[key] for s in runs) for key in runs[0]}
                     for name, runs in by_build.items()} for row, by_build in samples.items()}
    print_table(results, list(builds))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.exit(child_main(sys.argv[2:]))
    asyncio.run(main())
