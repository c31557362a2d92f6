"""The frame of the asynchronous methods, driven through the test-only module
_tavrin_probe: result kinds, argument conversion, cancellation, ControlError
conversion, abnormal task ends and interpreter exit."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

p = pytest.importorskip("_tavrin_probe")


def made():
    return p.counters()[0]


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


async def bodies_settled():
    await wait_until(lambda: p.counters()[1] == 0)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- result kinds ----

@pytest.mark.parametrize("delay", [0, 20])
@pytest.mark.parametrize(
    "start, expected",
    [
        (lambda d: p.resolve_none(d), ()),
        (lambda d: p.resolve_text("hé \u20ac", delay_ms=d), "hé \u20ac"),
        (lambda d: p.resolve_text("", delay_ms=d), ""),
        (lambda d: p.resolve_text(None, delay_ms=d), None),
        (lambda d: p.resolve_bool(True, delay_ms=d), True),
        (lambda d: p.resolve_bool(False, delay_ms=d), False),
        (lambda d: p.resolve_object('{"b": 1, "a": [1, 2.5, null, true]}', delay_ms=d),
         {"a": [1, 2.5, None, True], "b": 1}),
        (lambda d: p.resolve_object("null", delay_ms=d), None),
    ],
    ids=["none", "text", "empty-text", "no-text", "true", "false", "object", "null-object"],
)
async def test_result_kinds(start, expected, delay):
    result = await asyncio.wait_for(start(delay), 5)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, bool) or expected is None:
        assert result is expected


async def test_future_is_plain_and_task_runs_without_await():
    loop = asyncio.get_running_loop()
    before = made()
    fut = p.resolve_none(delay_ms=10)
    assert isinstance(fut, asyncio.Future)
    assert not asyncio.iscoroutine(fut)
    assert fut.get_loop() is loop
    assert made() == before + 1
    # Never awaited: the task still runs and completes the future.
    await wait_until(fut.done)
    assert fut.result() == ()


async def test_independent_calls_run_concurrently():
    await bodies_settled()
    futures = [p.resolve_text(str(i), delay_ms=300) for i in range(20)]
    # All twenty bodies are alive at once, not run one after the other.
    await wait_until(lambda: p.counters()[1] == 20)
    results = await asyncio.wait_for(asyncio.gather(*futures), 10)
    assert results == [str(i) for i in range(20)]


def test_no_running_loop_raises_and_starts_nothing():
    before = made()
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.resolve_none()
    with pytest.raises(RuntimeError):
        p.never()
    assert made() == before


# ---- argument conversion, on the calling thread before anything starts ----

GOOD = dict(text="t", port=80, flag=True)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("t", 80), {}, TypeError),                           # missing required
        (("t", 80, True, None, 1), {}, TypeError),            # surplus positional
        (("t", 80, True), {"colour": 1}, TypeError),          # unknown keyword
        (("t", 80, True), {"text": "u"}, TypeError),          # by position and by name
        (("t", 80, True, None), {"note": "n"}, TypeError),
        ((1, 80, True), {}, TypeError),                       # text must be str
        ((b"t", 80, True), {}, TypeError),
        ((None, 80, True), {}, TypeError),
        (("t", 80.0, True), {}, TypeError),                   # integers: int or __index__ only
        (("t", "80", True), {}, TypeError),
        (("t", 65536, True), {}, OverflowError),              # u16 range
        (("t", -1, True), {}, OverflowError),                 # negative for unsigned
        (("t", Index(70000), True), {}, OverflowError),
        (("t", 80, 1), {}, TypeError),                        # booleans: True/False only
        (("t", 80, 0), {}, TypeError),
        (("t", 80, None), {}, TypeError),
        (("t", 80, "yes"), {}, TypeError),
        (("t", 80, True, 3), {}, TypeError),                  # optional text: str or None
        (("t", 80, True), {"count": -1}, OverflowError),      # u64
        (("t", 80, True), {"count": 2**64}, OverflowError),
        (("t", 80, True), {"count": None}, TypeError),        # a non-None default refuses None
        (("t", 80, True), {"offset": 2**31}, OverflowError),  # i32
        (("t", 80, True), {"offset": -(2**31) - 1}, OverflowError),
        ((), {"port": 80, "flag": True}, TypeError),
    ],
)
async def test_conversion_errors_raise_at_once(args, kwargs, error):
    before = made()
    with pytest.raises(error):
        p.typed(*args, **kwargs)
    assert made() == before


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("t", 80, True), {}, {"note": None, "count": 0, "offset": 0}),
        (("t", Index(65535), False, None), {}, {"port": 65535, "flag": False, "note": None}),
        (("t", 0, True, ""), {"count": 2**64 - 1, "offset": -(2**31)},
         {"port": 0, "note": "", "count": 2**64 - 1, "offset": -(2**31)}),
        ((), {"text": "", "port": 1, "flag": True, "note": "n", "offset": 2**31 - 1},
         {"text": "", "note": "n", "offset": 2**31 - 1}),
    ],
)
async def test_conversions_that_pass(args, kwargs, expected):
    result = await asyncio.wait_for(p.typed(*args, **kwargs), 5)
    for key, value in expected.items():
        assert result[key] == value and type(result[key]) is type(value)


# ---- cancellation ----

@pytest.mark.parametrize("started_first", [True, False])
async def test_cancel_drops_a_body_that_never_ends(started_first):
    # Cancelled at once, the cancel reaches the worker right behind the
    # task's start.
    await bodies_settled()
    made = p.counters()[0]
    fut = p.never()
    if started_first:
        await wait_until(lambda: p.counters()[1] == 1)
    assert fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    # The body was made all the same, and dropped at its suspension.
    await wait_until(lambda: p.counters()[0] == made + 1)
    await bodies_settled()


async def test_time_limit_cancels_the_native_body():
    await bodies_settled()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(p.never(), 0.05)
    await bodies_settled()


async def test_cancel_before_completion_ignores_the_late_result():
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, context: reported.append(context))
    try:
        fut = p.resolve_text("late", delay_ms=100)
        await asyncio.sleep(0.01)
        fut.cancel()
        await asyncio.sleep(0.3)
        assert fut.cancelled()
        with pytest.raises(asyncio.CancelledError):
            fut.result()
    finally:
        loop.set_exception_handler(None)
    assert reported == []


async def test_cancel_racing_a_scheduled_completion():
    # The result is delivered and its completer queued on the loop while the
    # loop is blocked; the cancel lands before the completer runs.
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, context: reported.append(context))
    try:
        futures = [p.resolve_none() for _ in range(20)]
        time.sleep(0.3)  # blocks the loop: deliveries queue their completers
        for fut in futures:
            fut.cancel()
        await asyncio.sleep(0.05)
        assert all(fut.cancelled() for fut in futures)
    finally:
        loop.set_exception_handler(None)
    assert reported == []


# ---- failures ----

@pytest.mark.parametrize("in_body", [False, True], ids=["at-delivery", "in-body"])
@pytest.mark.parametrize(
    "kwargs, message, code",
    [
        (dict(kind="rejected", code="not_found", text="no channel c-1"),
         "control command rejected (NotFound): no channel c-1", "not_found"),
        (dict(kind="rejected", code="invalid_state", text=""),
         "control command rejected (InvalidState): ", "invalid_state"),
        (dict(kind="timeout", millis=10000), "timed out awaiting a reply after 10s", None),
        (dict(kind="timeout", millis=250), "timed out awaiting a reply after 250ms", None),
        (dict(kind="closed"), "control connection is closed", None),
        (dict(kind="unauthorized", status=403), "unauthorized: the control token was rejected (HTTP 403)", None),
    ],
)
async def test_control_error_message_and_code(kwargs, message, code, in_body):
    with pytest.raises(p.ControlError) as info:
        await asyncio.wait_for(p.fail(**kwargs, in_body=in_body, delay_ms=5), 5)
    error = info.value
    assert str(error) == message
    assert error.args == (message,)
    assert error.code == code
    assert type(error).__module__ == "tavrin_control" and type(error).__name__ == "ControlError"
    assert issubclass(p.ControlError, Exception) and not hasattr(p.ControlError, "code")


@pytest.mark.parametrize(
    "text, message",
    [
        ("boom", "native task ended abnormally: boom"),
        ("", "native task ended abnormally: unknown error"),
        (None, "native task ended abnormally: unknown error"),
    ],
)
async def test_abnormal_task_end_raises_the_bridge_error(text, message):
    with pytest.raises(p.NativeTaskError) as info:
        await asyncio.wait_for(p.crash(text, delay_ms=5), 5)
    assert str(info.value) == message
    assert isinstance(info.value, RuntimeError)
    assert not isinstance(info.value, p.ControlError)
    assert type(info.value).__module__ == "tavrin_control._bridge"


# Native texts (an OS error under a non-UTF-8 locale, an exception's what())
# need not be UTF-8: the exception is still the right one, with U+FFFD.
@pytest.mark.parametrize("in_body", [False, True], ids=["at-delivery", "in-body"])
async def test_error_text_that_is_not_utf8_still_raises_control_error(in_body):
    with pytest.raises(p.ControlError) as info:
        await asyncio.wait_for(p.fail_raw(b"connect: \xe9chec \xff", in_body=in_body), 5)
    assert str(info.value) == "websocket error: connect: \ufffdchec \ufffd"
    assert info.value.code is None


async def test_fault_text_that_is_not_utf8_still_raises_the_bridge_error():
    with pytest.raises(p.NativeTaskError) as info:
        await asyncio.wait_for(p.crash_raw(b"bad \xc3("), 5)
    assert str(info.value) == "native task ended abnormally: bad \ufffd("


# ---- faults at the edges of the frame ----

def test_body_that_cannot_be_allocated_raises_memory_error():
    async def main():
        with pytest.raises(MemoryError):
            p.frame_alloc_fails()
        return await asyncio.wait_for(p.resolve_none(), 5)

    assert asyncio.run(main()) == ()


def test_delivery_that_runs_out_of_memory_fails_only_its_own_future():
    # In a child: before the mend the delivering thread stayed attached for
    # good, which blocks the whole interpreter.
    proc = run_python("""
        import asyncio, _tavrin_probe as p
        async def main():
            p.fail_deliveries(1)
            try:
                await p.resolve_text("lost")
            except MemoryError:
                print("memory-error")
            print(await p.resolve_text("next"), await p.resolve_none())
            futures = [p.resolve_text(str(i), delay_ms=5) for i in range(50)]
            p.fail_deliveries(3)
            results = await asyncio.gather(*futures, return_exceptions=True)
            print(sum(isinstance(r, MemoryError) for r in results),
                  sum(isinstance(r, str) for r in results))
        asyncio.run(asyncio.wait_for(main(), 20))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["memory-error", "next ()", "3 47"]


async def test_object_body_may_yield_none_without_attaching():
    assert await asyncio.wait_for(p.resolve_nothing(), 5) is None


# ---- task context carried to a worker thread ----

async def test_task_context_scope_binds_futures_to_the_captured_loop():
    loop = asyncio.get_running_loop()
    seen = {}
    called = threading.Event()

    def handler():
        seen["thread"] = threading.get_ident()
        seen["future"] = p.resolve_text("scoped")
        called.set()

    p.call_in_scope(handler)
    await wait_until(called.is_set)
    assert seen["thread"] != threading.get_ident()
    fut = seen["future"]
    assert fut.get_loop() is loop
    assert await asyncio.wait_for(fut, 5) == "scoped"


# ---- the interpreter going away ----

def run_python(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))


@pytest.mark.parametrize("mark", ["mark_going_away", "_mark_interpreter_going_away"])
def test_after_going_away_errors_have_no_code_and_replies_are_refused(mark):
    # Both the flag alone and the exit hook itself: results keep being
    # delivered, and a reply that needs Python fails with the gone error.
    proc = run_python("""
        import asyncio, _tavrin_probe as p
        async def main():
            in_flight = p.resolve_object('{"late": 1}', delay_ms=300)
            p.MARK()
            try:
                await p.fail("rejected", code="not_found", text="x", in_body=True)
            except p.ControlError as e:
                print("in-body", str(e), hasattr(e, "code"))
            try:
                await p.fail("timeout", millis=1500)
            except p.ControlError as e:
                print("at-delivery", str(e), hasattr(e, "code"))
            for start in (lambda: p.resolve_object('{"a": 1}'), lambda: p.resolve_event("DialBranch", "{}")):
                try:
                    await start()
                except p.ControlError as e:
                    print("gone", str(e), hasattr(e, "code"))
            print("plain", await p.resolve_none(), await p.resolve_text("t"))
            try:
                await in_flight
            except p.ControlError as e:
                print("in flight", str(e), hasattr(e, "code"))
        asyncio.run(asyncio.wait_for(main(), 20))
    """.replace("MARK", mark))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "in-body control command rejected (NotFound): x False",
        "at-delivery timed out awaiting a reply after 1.5s False",
        "gone the Python interpreter shut down while this command was in flight False",
        "gone the Python interpreter shut down while this command was in flight False",
        "plain () t",
        "in flight the Python interpreter shut down while this command was in flight False",
    ]


# How the loop of the exit tests is made: one that reads its results itself,
# one that cannot watch descriptors (the delivery queue's pool thread
# delivers), and one closed before exit (the pool drops its late results).
EXIT_LOOPS = {
    "selector": "loop = asyncio.new_event_loop()",
    "no-add-reader": (
        "class NoReader(asyncio.SelectorEventLoop):\n"
        "    def add_reader(self, *args):\n"
        "        raise NotImplementedError\n"
        "loop = NoReader()"),
    "closed": "loop = asyncio.new_event_loop()\nCLOSE = True",
}


@pytest.mark.parametrize("make_loop", EXIT_LOOPS.values(), ids=EXIT_LOOPS.keys())
def test_exit_with_tasks_in_flight_is_clean(make_loop):
    # Deliveries keep arriving while the interpreter exits: nothing may crash
    # or hang, and no delivery may touch the finalised interpreter.
    proc = run_python("""
        import asyncio, random, _tavrin_probe as p
        CLOSE = False
        MAKE_LOOP
        async def main():
            futures = [p.resolve_text("x", delay_ms=random.randrange(0, 60)) for _ in range(2000)]
            futures += [p.never() for _ in range(100)]
            await asyncio.sleep(0.02)
            print("leaving")
        loop.run_until_complete(main())
        if CLOSE:
            loop.close()
    """.replace("MAKE_LOOP", make_loop.replace("\n", "\n        ")))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "leaving"
    assert "Fatal" not in proc.stderr


def test_after_the_exit_hook_the_pool_delivers_nothing():
    # Late results of a closed loop are dropped by a pool thread, which
    # attaches to find the loop closed; once the exit hook has run it must
    # not, since the interpreter may be finalising by the time they arrive.
    proc = run_python("""
        import asyncio, time, _tavrin_probe as p
        loop = asyncio.new_event_loop()
        async def start():
            await p.resolve_none()
            return [p.resolve_text("late", delay_ms=300) for _ in range(5)]
        futures = loop.run_until_complete(start())
        loop.close()
        p._mark_interpreter_going_away()
        time.sleep(0.6)
        print("delivered", any(f.done() for f in futures))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["delivered False"]
    assert proc.stderr == ""


def test_exit_order_depends_on_the_import_only():
    # The hook is registered at import: an exit handler registered later (even
    # before the first method call) runs first and can use the module fully;
    # one registered before the import runs after the hook and still gets its
    # results (only conversions into Python are declined by then).
    proc = run_python("""
        import asyncio, atexit
        def attempt(label):
            async def call():
                import _tavrin_probe as p
                try:
                    print(label, "got", await asyncio.wait_for(p.resolve_text(label), 5))
                except RuntimeError as e:
                    print(label, "refused", e)
            asyncio.run(call())
        atexit.register(attempt, "registered-before-import")
        import _tavrin_probe as p
        atexit.register(attempt, "registered-after-import")
        async def main():
            print("first call", await p.resolve_none())
        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first call ()",
        "registered-after-import got registered-after-import",
        "registered-before-import got registered-before-import",
    ]


def test_exit_hook_waits_for_a_handler_that_is_running():
    # A worker thread inside a handler (attached through the guard) when the
    # hook runs: the hook returns only after the handler has left Python.
    proc = run_python("""
        import asyncio, threading, time, _tavrin_probe as p
        entered = threading.Event()
        def on_call(call):
            entered.set()
            time.sleep(0.5)
            print("handler done", flush=True)
        async def main():
            router = p.make_router(on_call)
            p.route(router, '{"type": "event", "event": "StasisStart", "channel": "c1"}')
            assert await asyncio.to_thread(entered.wait, 10)
            p._mark_interpreter_going_away()
            print("hook returned", flush=True)
        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["handler done", "hook returned"]


# ---- references ----

@pytest.mark.parametrize("start, cancel", [
    (lambda: p.resolve_object('{"a": [1]}'), False),
    (lambda: p.fail("closed"), False),
    (lambda: p.never(), True),
])
async def test_finished_futures_are_freed(start, cancel):
    # Neither the done-callback nor the task may keep a future alive once it
    # has been delivered or dropped.
    fut = start()
    if cancel:
        await asyncio.sleep(0.01)
        fut.cancel()
    await asyncio.wait([fut], timeout=5)
    assert fut.done()
    ref = weakref.ref(fut)
    del fut
    await bodies_settled()
    await p.resolve_none()  # the delivery after it has dropped the task's references

    def freed():
        gc.collect()
        return ref() is None

    await wait_until(freed)


# ---- references (debug interpreter only) ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_repeated_calls_do_not_grow_the_total_refcount():
    async def round_of_calls():
        for _ in range(100):
            await p.resolve_none()
            await p.resolve_text("x", delay_ms=1)
            await p.resolve_bool(True)
            await p.resolve_object('{"a": [1, "b"]}')
            await p.resolve_event("DialBranch", '{"leg_id": "l"}')
            with pytest.raises(p.ControlError):
                await p.fail("rejected", code="not_found", text="x")
            with pytest.raises(p.ControlError):
                await p.fail("closed", in_body=True)
            with pytest.raises(p.NativeTaskError):
                await p.crash("x")
            fut = p.never()
            await asyncio.sleep(0)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
        await bodies_settled()
        await asyncio.sleep(0.05)
        await p.resolve_none()  # flushes references queued by worker threads

    await round_of_calls()
    gc.collect()
    before = sys.gettotalrefcount()
    await round_of_calls()
    gc.collect()
    after = sys.gettotalrefcount()
    # 900 calls: a leak of one reference per call would show as hundreds.
    assert after - before < 60, (before, after)
