"""Load and abuse of the per-call listener (not a test).

The server side (a ControlServer on a free loopback port) runs in this
process; the dialers run in a child process, so that the file descriptors
and memory measured here are the server's alone.

1. Burst: N well-behaved calls dialled at once; each pushes StasisStart, gets
   one verb answered (when Call has verb methods) and closes.
2. Abuse: wrong tokens, garbage bytes and connections closed in the middle of
   their upgrade request, N in all, with one well-behaved call dialled in the
   middle of them; then H half-open requests that never finish, measured
   while they are pending and again after the server's handshake limit
   (30 s by default) has dropped them.

Reports accepted calls/s, peak and current RSS, and open descriptors against
the baseline taken before the burst.

    scripts/env run python3.14 tests/bench/percall_load.py [--calls 1000] [--half-open 100] [--dialers 4]
"""

import argparse
import asyncio
import json
import os
import random
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

TOKEN = "bench-token"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def memory_kib():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


# ---- the dialer (child process) ----

async def dial_one(url, channel, expect_verb, authorization="Bearer " + TOKEN):
    from peer import dial_call
    call = await dial_call(url, authorization=authorization, timeout=30)
    try:
        await call.stasis_start(channel)
        if expect_verb:
            await call.next_command(timeout=30)
    finally:
        await call.close(wait=False)
        call.reader.cancel()


async def wrong_token(host, port):
    from peer import raw_exchange, upgrade_request
    answer = await raw_exchange(port, upgrade_request(headers=[("Authorization", "Bearer nope")]), timeout=30)
    return answer is not None and answer.status == 401


async def garbage(host, port):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(random.randbytes(200) + b"\r\n\r\n")
    await writer.drain()
    try:
        await asyncio.wait_for(reader.read(), 30)  # the server gives up on it
    finally:
        writer.close()
    return True


async def close_mid_handshake(host, port):
    _, writer = await asyncio.open_connection(host, port)
    writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n")
    await writer.drain()
    writer.close()
    return True


async def child(url, calls, half_open, expect_verb, tag, bursts):
    raise_fd_limit()
    host, port = url[len("ws://"):].rstrip("/").rsplit(":", 1)
    port = int(port)
    lines = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(lines), sys.stdin)

    def say(**fields):
        print(json.dumps(fields), flush=True)

    async def wait_go():
        await lines.readline()

    import peer  # noqa: F401  (imported before the clock starts)
    say(phase="ready")

    # 1. bursts
    for burst in range(bursts):
        await wait_go()
        started = time.perf_counter()
        results = await asyncio.gather(*(dial_one(url, f"b-{tag}-{burst}-{i}", expect_verb) for i in range(calls)),
                                       return_exceptions=True)
        failures = [repr(r) for r in results if isinstance(r, BaseException)]
        say(phase="burst", seconds=time.perf_counter() - started, failures=len(failures), sample=failures[:3])

    # 2. abuse, with one good call in the middle
    await wait_go()
    kinds = [wrong_token, garbage, close_mid_handshake]
    abusive = [kinds[i % len(kinds)](host, port) for i in range(calls)]
    middle = len(abusive) // 2
    good = dial_one(url, f"good-during-abuse-{tag}", expect_verb)
    tasks = abusive[:middle] + [good] + abusive[middle:]
    started = time.perf_counter()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    good_result = results[middle]
    abuse_results = results[:middle] + results[middle + 1:]
    refused_401 = sum(1 for r, k in zip(abuse_results, [kinds[i % 3] for i in range(calls)])
                      if k is wrong_token and r is True)
    errors = [repr(r) for r in abuse_results if isinstance(r, BaseException)]
    say(phase="abuse", seconds=time.perf_counter() - started, good_ok=not isinstance(good_result, BaseException),
        good_error=repr(good_result) if isinstance(good_result, BaseException) else None,
        refused_401=refused_401, errors=len(errors), sample=errors[:3])

    # 3. half-open requests, held until the server drops them
    await wait_go()
    held = []
    for _ in range(half_open):
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n")
        await writer.drain()
        held.append((reader, writer))
    say(phase="half-open-pending")
    started = time.perf_counter()
    await asyncio.gather(*(asyncio.wait_for(r.read(), 90) for r, _ in held), return_exceptions=True)
    say(phase="half-open-dropped", seconds=time.perf_counter() - started)
    for _, writer in held:
        writer.close()
    await wait_go()


# ---- the server (this process) ----

async def wait_fds(baseline, timeout):
    deadline = time.monotonic() + timeout
    while open_fds() > baseline and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    return open_fds()


async def main(args):
    raise_fd_limit()
    from tavrin_control import Call, ControlServer
    expect_verb = hasattr(Call, "answer")
    handled = []
    good_calls = set()

    async def on_call(call):
        handled.append(time.perf_counter())
        if call.channel_id.startswith("good-during-abuse-"):
            good_calls.add(call.channel_id)
        if expect_verb:
            await call.answer()

    server = ControlServer("bench", TOKEN, "127.0.0.1:0")
    server.on_call(on_call)
    addr = await server.bind()
    serve = asyncio.ensure_future(server.serve())
    url = f"ws://{addr}/"

    # The dialers split the work; each runs every phase with its share.
    shares = [args.calls // args.dialers + (1 if i < args.calls % args.dialers else 0) for i in range(args.dialers)]
    half_shares = [args.half_open // args.dialers + (1 if i < args.half_open % args.dialers else 0)
                   for i in range(args.dialers)]
    procs = [await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--child", url, "--calls", str(n), "--half-open", str(h), "--tag", str(i), "--bursts", str(args.bursts),
        *(["--verb"] if expect_verb else []), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        for i, (n, h) in enumerate(zip(shares, half_shares))]

    async def go():
        for proc in procs:
            proc.stdin.write(b"go\n")
            await proc.stdin.drain()

    async def one_report(proc):
        line = await asyncio.wait_for(proc.stdout.readline(), 180)
        if not line:
            raise SystemExit("a dialer ended early")
        return json.loads(line)

    async def report():
        reports = await asyncio.gather(*(one_report(proc) for proc in procs))
        merged = dict(reports[0])
        for other in reports[1:]:
            for key, value in other.items():
                if key in ("failures", "errors", "refused_401"):
                    merged[key] += value
                elif key == "sample":
                    merged[key] = merged[key] + value
                elif key == "seconds":
                    merged[key] = max(merged[key], value)
                elif key == "good_ok":
                    merged[key] = merged[key] and value
        return merged

    await report()  # every dialer is ready
    await asyncio.sleep(0.5)
    baseline = open_fds()
    rss0, _ = memory_kib()
    print(f"verbs: {'one answer() per call' if expect_verb else 'none (Call has no verb methods in this build)'}")
    print(f"baseline: {baseline} fds, RSS {rss0} KiB")

    for round_ in range(args.bursts):
        await go()
        first = len(handled)
        started = time.perf_counter()
        burst = await report()
        while len(handled) - first < args.calls and time.perf_counter() - started < 60:
            await asyncio.sleep(0.01)
        count = len(handled) - first
        took = (handled[-1] if count else time.perf_counter()) - started
        rss, hwm = memory_kib()
        print(f"burst {round_ + 1}: {count}/{args.calls} calls handled in {took:.3f} s = {count / took:.0f} calls/s; "
              f"dialer saw {burst['failures']} failures {burst['sample']}")
        fds = await wait_fds(baseline, 10)
        print(f"burst {round_ + 1}: RSS {rss} KiB, peak {hwm} KiB; {fds} fds after the calls closed "
              f"(baseline {baseline})")

    await go()
    abuse = await report()
    rss, hwm = memory_kib()
    print(f"abuse: {args.calls} abusive connections in {abuse['seconds']:.3f} s; 401s {abuse['refused_401']}; "
          f"dialer errors {abuse['errors']} {abuse['sample']}")
    print(f"abuse: good calls served by the server: {len(good_calls)}/{args.dialers}; dialer side ok: {abuse['good_ok']} "
          f"{abuse['good_error'] or ''}")
    fds = await wait_fds(baseline, 10)
    print(f"abuse: RSS {rss} KiB, peak {hwm} KiB; {fds} fds after (baseline {baseline})")

    await go()
    await report()
    await asyncio.sleep(0.5)
    print(f"half-open: {args.half_open} pending: {open_fds()} fds (baseline {baseline})")
    dropped = await report()
    fds = await wait_fds(baseline, 10)
    rss, hwm = memory_kib()
    print(f"half-open: dropped by the server after {dropped['seconds']:.1f} s; {fds} fds after "
          f"(baseline {baseline}); RSS {rss} KiB, peak {hwm} KiB")

    await go()
    for proc in procs:
        await asyncio.wait_for(proc.wait(), 30)
    serve.cancel()
    server.close()
    try:
        await serve
    except asyncio.CancelledError:
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--half-open", type=int, default=100)
    parser.add_argument("--child", metavar="URL")
    parser.add_argument("--dialers", type=int, default=4, help="dialer processes")
    parser.add_argument("--tag", default="0")
    parser.add_argument("--bursts", type=int, default=1, help="bursts of --calls calls, one after the other")
    parser.add_argument("--verb", action="store_true")
    options = parser.parse_args()
    if options.child:
        asyncio.run(child(options.child, options.calls, options.half_open, options.verb, options.tag, options.bursts))
    else:
        asyncio.run(main(options))
