"""Throughput of the awaitable method frame (not a test).

Awaits 10,000 trivial native operations of the test-only module _tavrin_probe
one after the other and with 100 in flight, next to the same loops awaiting an
asyncio future that a plain Python thread completes with call_soon_threadsafe.

    BUILD_DIR=build scripts/env run python3.14 tests/bench/bridge_bench.py
"""

import argparse
import asyncio
import queue
import threading
import time

import _tavrin_probe as probe


def _complete(future):
    if not future.done():
        future.set_result(())


class ThreadCompleter:
    """Completes futures from a plain Python thread, one request at a time."""

    def __init__(self, loop):
        self.loop = loop
        self.requests = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while (future := self.requests.get()) is not None:
            self.loop.call_soon_threadsafe(_complete, future)

    def operation(self):
        future = self.loop.create_future()
        self.requests.put(future)
        return future

    def stop(self):
        self.requests.put(None)
        self.thread.join(timeout=10)


async def one_after_another(operation, count):
    for _ in range(count):
        await operation()


async def in_flight(operation, count, width):
    pending = set()
    for _ in range(count):
        if len(pending) >= width:
            _, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
        pending.add(operation())
    await asyncio.gather(*pending)


async def timed(label, run, count):
    started = time.perf_counter()
    await run()
    elapsed = time.perf_counter() - started
    print(f"  {label:<38} {count / elapsed:>10,.0f} calls/s")


async def main(count, width):
    loop = asyncio.get_running_loop()
    completer = ThreadCompleter(loop)
    native = probe.resolve_none
    python = completer.operation
    await one_after_another(native, 500)  # builds the runtime and warms up
    await one_after_another(python, 500)
    print(f"{count} awaits, one after the other:")
    await timed("native operation (resolve_none)", lambda: one_after_another(native, count), count)
    await timed("future completed by a Python thread", lambda: one_after_another(python, count), count)
    print(f"{count} awaits, {width} in flight:")
    await timed("native operation (resolve_none)", lambda: in_flight(native, count, width), count)
    await timed("future completed by a Python thread", lambda: in_flight(python, count, width), count)
    completer.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--width", type=int, default=100)
    options = parser.parse_args()
    asyncio.run(main(options.count, options.width))
