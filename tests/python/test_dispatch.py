"""Handler dispatch from the router's worker threads into Python, and the data
part of the Call objects that on_call handlers receive, driven through the
test-only module _tavrin_probe (a router fed frames from native code)."""

import asyncio
import contextvars
import gc
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

p = pytest.importorskip("_tavrin_probe")
import tavrin_control


def stasis_start(channel="c1", **fields):
    return json.dumps({"type": "event", "event": "StasisStart", "channel": channel, **fields})


def app_event(name, payload=None):
    frame = {"type": "event", "event": name}
    if payload is not None:
        frame["payload"] = payload
    return json.dumps(frame)


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


async def settle(seconds=0.2):
    # For things that must not happen: give the worker threads time to do them.
    await asyncio.sleep(seconds)


# ---- on_call ----

@pytest.mark.parametrize("server", [False, True], ids=["client", "server"])
async def test_plain_handler_is_called_once_per_call_on_a_worker_thread(server):
    seen = []

    def on_call(call):
        seen.append((call, threading.get_ident()))
        return "ignored"

    router = p.make_router(on_call, server=server)
    p.route(router, stasis_start("c1"))
    p.route(router, stasis_start("c2"))
    await wait_until(lambda: len(seen) == 2)
    await settle()
    assert len(seen) == 2
    assert sorted(call.channel_id for call, _ in seen) == ["c1", "c2"]
    assert all(thread != threading.get_ident() for _, thread in seen)


async def test_plain_handler_binds_its_futures_to_the_captured_loop():
    futures = []
    router = p.make_router(lambda call: futures.append(p.resolve_text(call.channel_id)))
    p.route(router, stasis_start("c7"))
    await wait_until(lambda: futures)
    assert futures[0].get_loop() is asyncio.get_running_loop()
    assert await asyncio.wait_for(futures[0], 5) == "c7"


def test_a_future_cancelled_while_its_handler_still_runs_drops_the_body():
    # One worker, and the handler on a thread of the blocking pool: the loop
    # cancels the future while that thread is still inside the handler, and
    # the task's body ends at its suspension, leaving nothing alive.
    proc = run_python("""
        import asyncio, threading, time, _tavrin_probe as p
        async def main():
            loop = asyncio.get_running_loop()
            futures, cancelled = [], threading.Event()
            def cancel(fut):
                fut.cancel()
                loop.call_soon(cancelled.set)  # after the future's done-callbacks
            def on_call(call):
                fut = p.never()
                futures.append(fut)
                loop.call_soon_threadsafe(cancel, fut)
                cancelled.wait(5)
            router = p.make_router(on_call)
            p.route(router, '{"type": "event", "event": "StasisStart", "channel": "c1"}')
            deadline = time.monotonic() + 5
            while not (futures and futures[0].cancelled() and p.counters()[1] == 0):
                if time.monotonic() > deadline:
                    print("alive", p.counters(), len(futures))
                    return
                await asyncio.sleep(0.01)
            print("dropped", p.counters()[0])
        asyncio.run(main())
    """, TAVRIN_CONTROL_WORKER_THREADS="1")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["dropped 1"]


request_id = contextvars.ContextVar("request_id", default="unset")


async def test_async_handler_runs_on_the_loop_in_the_captured_context():
    ran = asyncio.Event()
    seen = {}

    async def on_call(call):
        seen["thread"] = threading.get_ident()
        seen["loop"] = asyncio.get_running_loop()
        seen["request_id"] = request_id.get()
        seen["channel"] = call.channel_id
        ran.set()

    token = request_id.set("at-run")
    try:
        router = p.make_router(on_call)
    finally:
        request_id.reset(token)
    p.route(router, stasis_start("c3"))
    await asyncio.wait_for(ran.wait(), 5)
    assert seen == {"thread": threading.get_ident(), "loop": asyncio.get_running_loop(),
                    "request_id": "at-run", "channel": "c3"}


@pytest.mark.parametrize("kind", ["call", "app event"])
async def test_a_coroutine_handler_is_called_on_the_loops_own_thread(kind):
    # Calling it only makes the coroutine, so the loop's thread calls it
    # itself: no other thread takes the interpreter's lock for it.
    called_on = []

    async def body():
        pass

    def handler(*args):
        called_on.append(threading.get_ident())
        return body()

    inspect.markcoroutinefunction(handler)
    if kind == "call":
        router = p.make_router(handler)
        p.route(router, stasis_start())
    else:
        router = p.make_router(None, handler)
        p.route(router, app_event("Tick"))
    await wait_until(lambda: called_on)
    assert called_on == [threading.get_ident()]


# ---- failures are printed, never propagated ----

def raise_value_error(*_):
    raise ValueError("handler broke")


async def async_raise_value_error(*_):
    await asyncio.sleep(0)
    raise ValueError("handler broke")


def raise_cancelled(*_):
    raise asyncio.CancelledError()


async def async_raise_cancelled(*_):
    raise asyncio.CancelledError()


class CancelledSubclass(asyncio.CancelledError):
    pass


async def async_raise_cancelled_subclass(*_):
    raise CancelledSubclass()


@pytest.mark.parametrize("app", [False, True], ids=["on_call", "on_app_event"])
@pytest.mark.parametrize(
    "handler, printed",
    [
        (raise_value_error, True),
        (async_raise_value_error, True),
        (raise_cancelled, False),
        (async_raise_cancelled, False),
        (async_raise_cancelled_subclass, False),
    ],
    ids=["sync-error", "async-error", "sync-cancelled", "async-cancelled", "cancelled-subclass"],
)
async def test_handler_exceptions_are_printed_unless_cancelled(capsys, handler, printed, app):
    calls = []

    def counted(*args):
        calls.append(args)
        return handler(*args)

    router = p.make_router(None, counted) if app else p.make_router(counted)
    feed = (lambda: p.route(router, app_event("Tick"))) if app else (lambda i: p.route(router, stasis_start(f"c{i}")))
    for i in range(2):
        feed() if app else feed(i)
        await wait_until(lambda: len(calls) == i + 1)
    err = ""
    if printed:
        deadline = time.monotonic() + 5
        while err.count("ValueError: handler broke") < 2 and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
            err += capsys.readouterr().err
        assert err.count("ValueError: handler broke") == 2
        assert "Traceback (most recent call last)" in err
    else:
        await settle()
        err = capsys.readouterr().err
        assert err == ""
    # The dispatch goes on after a failing handler.
    assert len(calls) == 2


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
async def test_handler_raising_system_exit_does_not_end_the_process(capsys):
    called = threading.Event()

    def on_call(call):
        called.set()
        raise SystemExit(3)

    router = p.make_router(on_call)
    p.route(router, stasis_start())
    await asyncio.to_thread(called.wait, 5)
    await settle()
    assert called.is_set()


# ---- close() and the captured loop ----

async def test_close_before_a_call_arrives_means_the_handler_is_never_called(capsys):
    calls = []
    router = p.make_router(lambda call: calls.append(call), lambda *a: calls.append(a))
    p.close_router(router)
    p.route(router, stasis_start())
    p.route(router, app_event("Tick"))
    await settle()
    assert calls == []


async def test_close_between_handler_and_loop_closes_the_coroutine_unstarted(recwarn):
    # The handler returns its coroutine on a pool thread while the loop's
    # thread is busy; close() lands on the loop's thread before the task
    # starts, so the coroutine is closed and its body never runs.
    body_ran = []
    returned = threading.Event()
    coroutines = []

    async def body():
        body_ran.append(True)

    def on_call(call):
        coroutine = body()
        coroutines.append(coroutine)
        returned.set()
        return coroutine

    router = p.make_router(on_call)
    p.route(router, stasis_start())
    assert returned.wait(5)  # blocks the loop: the scheduled task cannot start yet
    time.sleep(0.1)  # the pool thread has handed the wrapper to the loop by now
    p.close_router(router)
    await settle()
    assert body_ran == []
    assert coroutines[0].cr_frame is None  # closed
    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_handler_awaitable_reaches_the_loop_wrapped_in_unless_closed():
    seen = []

    async def on_call(call):
        # The task runs the wrapper itself as its coroutine.
        seen.append(asyncio.current_task().get_coro())

    router = p.make_router(on_call)
    p.route(router, stasis_start())
    await wait_until(lambda: seen)
    wrapper_type = type(seen[0])
    assert wrapper_type.__name__ == wrapper_type.__qualname__ == "UnlessClosed"
    assert asyncio.iscoroutine(seen[0])
    assert "close()" in wrapper_type.__doc__ and "task" in wrapper_type.__doc__
    assert not hasattr(tavrin_control, "UnlessClosed") and not hasattr(p, "UnlessClosed")
    with pytest.raises(TypeError):
        wrapper_type()


def test_calls_after_the_loop_closed_are_dropped_silently(capfd):
    calls = []
    loop = asyncio.new_event_loop()

    async def make():
        return p.make_router(lambda call: calls.append(call), lambda *a: calls.append(a))

    router = loop.run_until_complete(make())
    loop.close()
    p.route(router, stasis_start())
    p.route(router, app_event("Tick", {"a": 1}))
    time.sleep(0.3)
    assert calls == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("routed", ["after the close", "while stopped, before the close"])
def test_coroutine_handlers_of_a_closed_loop_are_dropped_silently(capfd, routed):
    # Their calls wait for the loop's own thread: a loop closed before it
    # came to them drops them unrun, without making a Call or a coroutine.
    calls = []

    async def on_call(call):
        calls.append(call)

    async def on_app_event(*args):
        calls.append(args)

    loop = asyncio.new_event_loop()

    async def make():
        return p.make_router(on_call, on_app_event)

    router = loop.run_until_complete(make())
    if routed == "after the close":
        loop.close()
    p.route(router, stasis_start())
    p.route(router, app_event("Tick", {"a": 1}))
    time.sleep(0.3)
    loop.close()
    gc.collect()
    assert calls == []
    assert capfd.readouterr().err == ""


# ---- application events ----

@pytest.mark.parametrize(
    "name, payload, expected",
    [
        ("BridgeFailed", {"b": 1, "a": [1, None]}, {"a": [1, None], "b": 1}),
        ("SomethingNew", None, None),
        ("Tick", "text", "text"),
    ],
)
async def test_app_event_is_delivered_as_name_and_payload(name, payload, expected):
    seen = []
    router = p.make_router(None, lambda *args: seen.append(args))
    p.route(router, app_event(name, payload))
    await wait_until(lambda: seen)
    assert seen == [(name, expected)]
    if isinstance(expected, dict):
        assert list(seen[0][1]) == sorted(expected)


async def test_async_app_event_handler_runs_on_the_loop():
    seen = []

    async def on_app_event(name, payload):
        seen.append((name, payload, threading.get_ident()))

    router = p.make_router(None, on_app_event)
    p.route(router, app_event("Tick", {"n": 1}))
    await wait_until(lambda: seen)
    assert seen == [("Tick", {"n": 1}, threading.get_ident())]


async def test_events_of_a_channel_do_not_reach_the_app_event_handler():
    seen = []
    router = p.make_router(None, lambda *args: seen.append(args))
    p.route(router, json.dumps({"type": "event", "event": "ChannelDtmfReceived", "channel": "c1"}))
    p.route(router, app_event("Tick"))
    await wait_until(lambda: seen)
    await settle()
    assert seen == [("Tick", None)]


# ---- going away ----

def run_python(code, timeout=60, **env):
    """Runs `code` in a fresh interpreter, with `env` added to the environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **env))


def test_a_coroutine_whose_start_a_closing_loop_drops_is_closed_quietly():
    # The handler's coroutine is handed to a loop that is not running; the
    # loop is then closed with the coroutine's start still queued, and drops
    # it. The coroutine is closed unstarted: no "never awaited" warning.
    proc = run_python("""
        import asyncio, gc, json, threading, time, weakref, _tavrin_probe as p
        returned, refs, ran = threading.Event(), [], []
        async def later():
            ran.append(True)
        def on_call(call):
            coroutine = later()
            refs.append(weakref.ref(coroutine))
            returned.set()
            return coroutine
        async def make():
            return p.make_router(on_call)
        loop = asyncio.new_event_loop()
        router = loop.run_until_complete(make())
        p.route(router, json.dumps({"type": "event", "event": "StasisStart", "channel": "c1"}))
        assert returned.wait(5)
        deadline = time.monotonic() + 5
        while not loop._ready:  # the start, handed over from the pool thread
            assert time.monotonic() < deadline, "nothing was scheduled"
            time.sleep(0.001)
        loop.close()
        # The pool thread may still be letting go of its own references.
        deadline = time.monotonic() + 5
        while refs[0]() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.001)
        print("ran", len(ran), "alive", refs[0]() is not None)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ran 0 alive False"]
    assert proc.stderr == ""


# A signal handler's KeyboardInterrupt or SystemExit while the loop runs
# coroutine handlers' jobs: it leaves the loop as it leaves any callback (out
# of run_until_complete, once: not printed again as a handler's error), and
# no call is lost: run again, the loop gives every call to the handler once. Calls come from a worker thread as the loop starts them;
# the signal comes from another thread once SIGNAL_AT handlers have run.
SIGNAL_ROUNDS, SIGNAL_CALLS, SIGNAL_AT = 10, 2500, 250


@pytest.mark.parametrize("raised, plain", [("KeyboardInterrupt", False), ("SystemExit", False),
                                           ("KeyboardInterrupt", True)],
                         ids=["KeyboardInterrupt", "SystemExit", "KeyboardInterrupt-plain"])
def test_a_signal_while_the_loop_runs_handler_jobs_leaves_the_loop_and_loses_no_call(raised, plain):
    # Plain: a plain handler returns the coroutine, whose task the loop makes.
    proc = run_python(f"""
        import asyncio, json, os, signal, sys, threading, time
        import _tavrin_probe as p
        ROUNDS, CALLS, AT, RAISED, PLAIN = {SIGNAL_ROUNDS}, {SIGNAL_CALLS}, {SIGNAL_AT}, {raised}, {plain}
        if RAISED is KeyboardInterrupt:
            SIG = signal.SIGINT  # Python's own handler
        else:
            SIG = signal.SIGTERM
            signal.signal(SIG, lambda *_: sys.exit(3))
        printed = []
        def hook(kind, error, tb):
            if isinstance(error, RAISED):
                printed.append(error)
            else:
                sys.__excepthook__(kind, error, tb)
        sys.excepthook = hook

        async def until(predicate, timeout=5):
            deadline = time.monotonic() + timeout
            while not predicate() and time.monotonic() < deadline:
                await asyncio.sleep(0.005)

        def frame(i):
            return json.dumps({{"type": "event", "event": "StasisStart", "channel": f"c{{i}}"}})

        for round_ in range(ROUNDS):
            loop = asyncio.new_event_loop()
            handled = []
            printed.clear()
            loop.set_exception_handler(lambda loop, context: handled.append(context.get("exception")))
            seen, reached, sent = [], threading.Event(), threading.Event()
            async def body(call):
                seen.append(call.channel_id)
                if len(seen) == AT:
                    reached.set()
            on_call = (lambda call: body(call)) if PLAIN else body
            async def make():
                return p.make_router(on_call)
            router = loop.run_until_complete(make())
            def feed():
                for i in range(CALLS):
                    p.route(router, frame(i))
            def kill():
                assert reached.wait(10)
                signal.pthread_kill(threading.main_thread().ident, SIG)
                sent.set()
            threads = [threading.Thread(target=feed), threading.Thread(target=kill)]
            for thread in threads:
                thread.start()
            left, inside = [], 0
            for _ in range(3):  # the loop is run again after the exception left it
                try:
                    # Until the signal was sent and handled, inside the loop.
                    loop.run_until_complete(until(lambda: sent.is_set() and len(seen) + inside >= CALLS))
                    loop.run_until_complete(asyncio.sleep(0.01))
                    break
                except RAISED as error:
                    left.append(error)
                    # Raised inside the handler itself: that call reached it.
                    tb = error.__traceback__
                    while tb and tb.tb_frame.f_code is not body.__code__:
                        tb = tb.tb_next
                    inside += tb is not None
            for thread in threads:
                thread.join()
            loop.run_until_complete(until(lambda: left or printed or any(handled)))
            # asyncio's own: a callback that the exception cut off in
            # Handle._run before it ran is lost, as any application's is; a
            # task whose step it was stays pending. Neither call is ours to
            # lose: pending tasks are counted, and one call more is allowed.
            stuck = sum(not task.done() for task in asyncio.all_tasks(loop))
            p.close_router(router)
            loop.run_until_complete(asyncio.sleep(0.01))
            loop.close()
            errors = left + [e for e in handled if e is not None] + printed
            reached_handler = len(seen) + inside + stuck
            assert [type(e) for e in errors] == [RAISED], (round_, errors)
            assert len(set(seen)) == len(seen), round_
            assert reached_handler >= CALLS - 1, (round_, len(seen), inside, stuck)
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == ["ok"]


QUEUED_AT_CLOSE = 200


@pytest.mark.parametrize("kind", ["coroutine", "plain returning a coroutine"])
def test_a_loop_closed_with_handler_coroutines_queued_is_quiet(kind):
    # The loop makes the handlers' tasks and stops before they start; closed
    # then, and the tasks and coroutines collected: nothing is printed.
    proc = run_python(f"""
        import asyncio, gc, json, threading, time, _tavrin_probe as p
        CALLS, PLAIN = {QUEUED_AT_CLOSE}, {kind != "coroutine"}
        ran, returned = [], []
        async def body():
            ran.append(True)
        if PLAIN:
            def on_call(call):
                returned.append(True)
                return body()
        else:
            async def on_call(call):
                ran.append(True)
        async def make():
            return p.make_router(on_call)
        loop = asyncio.new_event_loop()
        router = loop.run_until_complete(make())
        for i in range(CALLS):
            p.route(router, json.dumps({{"type": "event", "event": "StasisStart", "channel": f"c{{i}}"}}))
        deadline = time.monotonic() + 5
        while PLAIN and len(returned) < CALLS and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the calls are in the loop's inbox, or handed to the loop
        loop.call_soon(loop.stop)
        loop.run_forever()  # one turn: the tasks are made, not started
        loop.close()
        p.close_router(router)
        del router
        time.sleep(0.2)
        gc.collect()
        print("ran", len(ran) < CALLS)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ran True"]
    assert proc.stderr == ""


def test_a_loop_shutting_down_starts_no_new_handler_coroutines():
    # The main task of an asyncio runner (asyncio.run()'s) returns while
    # calls keep coming and handlers wait on: closing the runner cancels the
    # loop's tasks and closes it. No handler starts once that shutdown has
    # begun, and nothing is printed.
    proc = run_python("""
        import asyncio, json, threading, time, _tavrin_probe as p
        started, late, done, shutdown, waits = [], [], threading.Event(), threading.Event(), []
        async def on_call(call):
            (late if shutdown.is_set() else started).append(call.channel_id)
            waits.append(asyncio.Event())  # as for the call's next event: until cancelled
            await waits[-1].wait()
        def route(router, i):
            p.route(router, json.dumps({"type": "event", "event": "StasisStart", "channel": f"c{i}"}))
        def feed(router):
            i = 0
            while not done.wait(0.001):
                route(router, i)
                i += 1
            for i in range(i, i + 200):  # and on through the shutdown
                route(router, i)
                time.sleep(0.0005)
        async def main():
            router = p.make_router(on_call)
            feeder = threading.Thread(target=feed, args=(router,))
            feeder.start()
            while len(started) < 50:
                await asyncio.sleep(0.005)
            done.set()
            # A backlog of calls for the shutdown to find.
            for i in range(300):
                route(router, 100000 + i)
            time.sleep(0.05)
            return router, feeder
        t0 = time.monotonic()
        with asyncio.Runner() as runner:
            router, feeder = runner.run(main())
            shutdown.set()
        took = time.monotonic() - t0
        feeder.join()
        p.close_router(router)
        print("late", len(late), "fast", took < 5)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["late 0 fast True"]
    assert proc.stderr == ""


@pytest.mark.parametrize("mark", ["mark_going_away", "_mark_interpreter_going_away"])
def test_after_going_away_no_handler_is_called_and_nothing_printed(mark):
    proc = run_python(f"""
        import asyncio, _tavrin_probe as p
        calls = []
        def handler(*args):
            calls.append(args)
            raise ValueError("must not run")
        async def main():
            router = p.make_router(handler, handler)
            p.{mark}()
            p.route(router, '{{"type": "event", "event": "StasisStart", "channel": "c1"}}')
            p.route(router, '{{"type": "event", "event": "Tick"}}')
            await asyncio.sleep(0.3)
            print("calls", len(calls))
        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["calls 0"]
    assert proc.stderr == ""


# ---- the Call object ----

async def calls_for(*frames, reattach=False):
    calls = []
    router = p.make_router(lambda call: calls.append(call))
    for frame in frames:
        p.route(router, frame, reattach=reattach)
    await wait_until(lambda: len(calls) == len(frames))
    return calls


@pytest.mark.parametrize(
    "frame, expected, text",
    [
        (stasis_start("c1", call_id="k1", sip_call_id="abc", app="ivr", payload={"z": 1, "a": {"y": 2, "b": 3}}),
         dict(channel_id="c1", call_id="k1", sip_call_id="abc", app="ivr", is_reattached=False,
              payload={"a": {"b": 3, "y": 2}, "z": 1}),
         'Call(channel_id="c1", sip_call_id=Some("abc"), reattached=false)'),
        (stasis_start("c2"),
         dict(channel_id="c2", call_id=None, sip_call_id=None, app=None, is_reattached=False, payload=None),
         'Call(channel_id="c2", sip_call_id=None, reattached=false)'),
        (stasis_start('q"\\\t\u00e9\u0301', sip_call_id="x\ny"),
         dict(channel_id='q"\\\t\u00e9\u0301', sip_call_id="x\ny"),
         'Call(channel_id="q\\"\\\\\\t\u00e9\\u{301}", sip_call_id=Some("x\\ny"), reattached=false)'),
    ],
    ids=["full", "bare", "quoted"],
)
async def test_call_properties_and_representation(frame, expected, text):
    (call,) = await calls_for(frame)
    for name, value in expected.items():
        assert getattr(call, name) == value, name
    if isinstance(expected.get("payload"), dict):
        assert list(call.payload) == sorted(expected["payload"])
    assert repr(call) == text
    assert str(call) == text


async def test_reattached_call_from_a_snapshot():
    snapshot = {"channel": "c9", "call_id": "", "sip_call_id": "s9", "state": "Up", "vars": {"k": "v"}}
    (call,) = await calls_for(json.dumps(snapshot), reattach=True)
    assert (call.channel_id, call.call_id, call.sip_call_id, call.app, call.is_reattached) == \
        ("c9", "", "s9", None, True)
    assert call.payload == snapshot
    assert list(call.payload) == ["call_id", "channel", "sip_call_id", "state", "vars"]
    assert repr(call) == 'Call(channel_id="c9", sip_call_id=Some("s9"), reattached=true)'


async def test_call_payload_is_a_new_object_on_every_read_and_properties_are_read_only():
    (call,) = await calls_for(stasis_start(payload={"a": [1]}))
    first = call.payload
    first["a"].append(2)
    assert call.payload == {"a": [1]}
    assert call.payload is not call.payload
    with pytest.raises(AttributeError):
        call.channel_id = "other"


def test_call_class():
    call = tavrin_control.Call
    assert call.__module__ == "tavrin_control" and call.__qualname__ == "Call"
    assert call.__doc__ == "A handed-over SIP call. Async methods return awaitables."
    assert call.__bases__ == (object,)
    with pytest.raises(TypeError):
        call()
    for name in ("channel_id", "call_id", "sip_call_id", "app", "is_reattached", "payload"):
        assert isinstance(call.__dict__[name], type(tavrin_control.Call.channel_id)) and call.__dict__[name].__doc__


# ---- handler slots ----

def test_slot_releases_a_replaced_object_outside_its_lock():
    # The finaliser of the replaced handler uses the slot again (and replaces
    # it once more); a release under the lock would deadlock on itself.
    proc = run_python("""
        import _tavrin_probe as p
        class Handler:
            def __init__(self, name, then=None):
                self.name, self.then = name, then
            def __del__(self):
                print("freed", self.name, "slot holds", getattr(p.slot_get(), "name", None), flush=True)
                if self.then is not None:
                    p.slot_set(self.then)
        p.slot_set(Handler("first", then=Handler("third")))
        p.slot_set(Handler("second"))
        print("now", p.slot_get().name)
        p.slot_set(None)
        print("empty", p.slot_get())
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "freed first slot holds second",
        "freed second slot holds third",
        "now third",
        "freed third slot holds None",
        "empty None",
    ]


# ---- references (debug interpreter only) ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_dispatch_does_not_grow_the_total_refcount(capsys):
    done = []

    async def on_call(call):
        call.payload
        done.append(1)

    def on_app_event(name, payload):
        done.append(1)
        if payload:
            raise ValueError("printed")

    async def round_of_dispatches():
        router = p.make_router(on_call, on_app_event)
        start = len(done)
        for i in range(50):
            p.route(router, stasis_start(f"c{i}", payload={"i": i}))
            p.route(router, app_event("Tick", {"i": i} if i % 2 else None))
        await wait_until(lambda: len(done) - start == 100)
        p.close_router(router)
        del router
        await asyncio.sleep(0.1)
        await p.resolve_none()  # flushes references queued by worker threads
        capsys.readouterr()

    await round_of_dispatches()
    gc.collect()
    before = sys.gettotalrefcount()
    await round_of_dispatches()
    gc.collect()
    after = sys.gettotalrefcount()
    assert after - before < 60, (before, after)
