"""Command-path throughput, side by side in one run (not a test).

Starts the reply server (bench_reply_server, one thread, answers every command
at once) and sends the same command frames through, one client at a time:

  raw         a bare Beast WebSocket client in C++, no library (the floor)
  session     our Session::request (C++, control library)
  websockets  a pure-Python client on the websockets library
  client      tavrin_control.ControlClient.command from asyncio (only when
              the module has ControlClient)

each with one command in flight and with --window in flight, then the events
row: the server pushes --events event frames for one channel into our session,
counted at its event sink. Prints commands/s and the ratios ours/raw and
ours/websockets. Only ratios within one run mean anything on a shared machine.

    make build
    scripts/env run python3.14 tests/bench/command_bench.py [--count 20000] [--window 100]
"""

import argparse
import asyncio
import itertools
import json
import os
import sys
import time
from pathlib import Path

import websockets.asyncio.client

ROOT = Path(__file__).resolve().parents[2]
STEP_LIMIT = 300  # seconds any one row may take


async def start_server(bench_dir):
    server = await asyncio.create_subprocess_exec(
        str(bench_dir / "bench_reply_server"), "1800", stdout=asyncio.subprocess.PIPE
    )
    line = await asyncio.wait_for(server.stdout.readline(), 10)
    if not line.startswith(b"port "):
        server.kill()
        raise RuntimeError(f"reply server said {line!r}")
    return server, int(line.split()[1])


async def run_program(*argv):
    """Runs one benchmark program and returns its JSON line."""
    proc = await asyncio.create_subprocess_exec(
        *map(str, argv), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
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


async def websockets_commands(port, count, window):
    """What a user would write on the websockets library: replies matched to
    their command by id through a reader task and a future per command."""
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

        async def lane():
            while next(taken) < count:
                await request()

        reader = asyncio.create_task(read_replies())
        start = time.perf_counter()
        try:
            await asyncio.gather(*(lane() for _ in range(window)))
        finally:
            seconds = time.perf_counter() - start
            reader.cancel()
        return {"commands": count, "seconds": seconds}


# Row (d): ControlClient.command from asyncio. Printed only when the module
# has ControlClient; the reply server answers its hello.
async def client_commands(port, count, window):
    import tavrin_control

    client = tavrin_control.ControlClient("bench", "bench-token", url=f"ws://127.0.0.1:{port}/")
    await asyncio.wait_for(client.connect(), 10)
    taken = itertools.count()

    async def lane():
        while next(taken) < count:
            await client.command("answer", "sip", target={"channel": "bench-channel"}, args={})

    start = time.perf_counter()
    await asyncio.gather(*(lane() for _ in range(window)))
    seconds = time.perf_counter() - start
    close = getattr(client, "close", None)
    if close is not None:
        result = close()
        if asyncio.iscoroutine(result) or isinstance(result, asyncio.Future):
            await asyncio.wait_for(result, 10)
    return {"commands": count, "seconds": seconds}


def has_control_client():
    try:
        import tavrin_control
    except ImportError:
        return False
    return hasattr(tavrin_control, "ControlClient")


async def bounded(coroutine):
    return await asyncio.wait_for(coroutine, STEP_LIMIT)


def rate(result, key="commands"):
    return result[key] / result["seconds"] if result["seconds"] > 0 else float("inf")


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=20000, help="commands per row (default 20000)")
    parser.add_argument("--window", type=int, default=100, help="commands in flight (default 100)")
    parser.add_argument("--events", type=int, default=100000, help="events pushed (default 100000)")
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"), help="build directory")
    options = parser.parse_args()
    bench_dir = (ROOT / options.build / "tests" / "bench").resolve()
    count, window = options.count, options.window

    load = os.getloadavg()
    print(
        f"command path: {count} commands per row, 1 and {window} in flight; "
        f"{os.cpu_count()} CPUs, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"
    )
    server, port = await start_server(bench_dir)
    try:
        rows = {
            "raw": lambda w: run_program(bench_dir / "bench_raw_client", port, count, w),
            "session": lambda w: run_program(bench_dir / "bench_session_client", "commands", port, count, w),
            "websockets": lambda w: websockets_commands(port, count, w),
        }
        if has_control_client():
            rows["client"] = lambda w: client_commands(port, count, w)
        results = {}
        for name, run in rows.items():
            results[name] = [rate(await bounded(run(w))) for w in (1, window)]

        print(f"\n{'client':<12}{'1 in flight':>16}{f'{window} in flight':>16}   (commands/s)")
        for name, (one, many) in results.items():
            print(f"{name:<12}{one:>16,.0f}{many:>16,.0f}")
        print()
        for ours in ("session", "client"):
            if ours not in results:
                continue
            for other in ("raw", "websockets"):
                one = results[ours][0] / results[other][0]
                many = results[ours][1] / results[other][1]
                print(f"{ours + '/' + other:<22}{one:>8.2f}{many:>8.2f}")

        events = await bounded(run_program(bench_dir / "bench_session_client", "events", port, options.events))
        print(f"\nevents into the session's sink: {options.events} in {events['seconds']:.3f} s, "
              f"{rate(events, 'events'):,.0f} events/s")
        # Later: the same events into a call's queue, read by Call.next_event().
    finally:
        server.kill()
        await server.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
