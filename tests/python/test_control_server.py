"""ControlServer: construction, binding, the token check of the per-call
listener as a dialer sees it, dispatch of the calls it accepts, and close(),
with the test peer's per-call dialer playing the call server."""

import asyncio
import contextlib
import gc
import inspect
import socket
import sys
import threading
import time

import pytest

import tavrin_control
from tavrin_control import ControlError, ControlServer
from peer import dial_call, event_frame, raw_exchange, upgrade_request

TOKEN = "secret"


def make_server(token=TOKEN, **options):
    return ControlServer("test-app", token, "127.0.0.1:0", **options)


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


async def settle(seconds=0.3):
    # For things that must not happen: give the worker threads time to do them.
    await asyncio.sleep(seconds)


async def stop(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)


class Serving:
    """A server bound on a free loopback port with serve() running as a task."""

    def __init__(self, server, addr, task):
        self.server, self.addr, self.task = server, addr, task

    @property
    def url(self):
        return f"ws://{self.addr}/"

    @property
    def port(self):
        return int(self.addr.rsplit(":", 1)[1])


@pytest.fixture
async def serving():
    """`await serving(on_call)`: a started server; serve() is cancelled and
    the server closed after the test."""
    started = []

    async def start(handler=None, **options):
        server = make_server(**options)
        if handler is not None:
            server.on_call(handler)
        addr = await asyncio.wait_for(server.bind(), 5)
        task = asyncio.ensure_future(server.serve())
        s = Serving(server, addr, task)
        started.append(s)
        return s

    try:
        yield start
    finally:
        for s in started:
            s.server.close()
            if not s.task.done():
                await stop(s.task)


def recorder():
    seen = []

    def on_call(call):
        seen.append(call)

    return seen, on_call


# ---- construction ----

@pytest.mark.parametrize(
    "bind",
    ["localhost:8790", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:port", "::1:8790", "[::1]", "",
     " 127.0.0.1:80", "a\t\"b\\"],
    ids=["host-name", "no-port", "port-too-big", "port-not-number", "v6-unbracketed", "v6-no-port",
         "empty", "leading-blank", "escapes"],
)
def test_bad_bind_text_raises_value_error_with_the_text_quoted(bind):
    quoted = '"' + bind.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") + '"'
    with pytest.raises(ValueError) as raised:
        ControlServer("app", TOKEN, bind)
    assert str(raised.value) == f"invalid bind address {quoted}: invalid socket address syntax"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1, TOKEN), {}, TypeError),
        (("app", None), {}, TypeError),
        (("app", TOKEN, 8790), {}, TypeError),
        (("app", TOKEN), {"reply_timeout_ms": None}, TypeError),
        (("app", TOKEN), {"reply_timeout_ms": "10"}, TypeError),
        (("app", TOKEN), {"reply_timeout_ms": -1}, OverflowError),
        (("app", TOKEN), {"reply_timeout_ms": 2**64}, OverflowError),
        (("app",), {}, TypeError),
        (("app", TOKEN), {"port": 1}, TypeError),
        (("app", TOKEN, None, 1, 2), {}, TypeError),
        # Conversions run in order: the timeout's type error comes before the bind text is looked at.
        (("app", TOKEN, "not an address"), {"reply_timeout_ms": None}, TypeError),
    ],
)
def test_constructor_conversion_errors(args, kwargs, error):
    with pytest.raises(error):
        ControlServer(*args, **kwargs)


@pytest.mark.parametrize("bind", ["127.0.0.1:0", "0.0.0.0:8790", "[::1]:9", "[fe80::1%2]:9", None])
def test_construction_binds_nothing(bind):
    server = ControlServer("app", TOKEN, bind, reply_timeout_ms=2**64 - 1)
    assert server.local_addr is None


def test_text_signatures():
    # The class docstring begins with the text signature, which Python splits off.
    assert ControlServer.__text_signature__ == "(app, token, bind=None, reply_timeout_ms=10000)"
    assert ControlServer.__doc__.startswith("The per-call-connect control server")
    assert str(inspect.signature(ControlServer)) == "(app, token, bind=None, reply_timeout_ms=10000)"
    expected = {
        "on_call": "($self, handler)", "bind": "($self)", "serve": "($self)", "run": "($self)",
        "close": "($self)", "__aenter__": "($self)", "__aexit__": "($self, *_args)",
    }
    assert {name: getattr(ControlServer, name).__text_signature__ for name in expected} == expected
    assert "ControlServer" in tavrin_control.__all__


def test_on_call_returns_the_handler_unchanged():
    server = make_server()

    async def handler(call):
        pass

    assert server.on_call(handler) is handler
    assert server.on_call(handler=42) == 42  # no callable check


# ---- binding ----

async def test_bind_with_port_zero_twice_gives_one_address():
    server = make_server()
    assert server.local_addr is None
    first = await asyncio.wait_for(server.bind(), 5)
    assert first.startswith("127.0.0.1:") and int(first.rsplit(":", 1)[1]) > 0
    assert server.local_addr == first
    assert await asyncio.wait_for(server.bind(), 5) == first


async def test_concurrent_first_binds_share_one_listener():
    server = make_server()
    results = await asyncio.wait_for(asyncio.gather(*(server.bind() for _ in range(8))), 5)
    assert len(set(results)) == 1 and server.local_addr == results[0]


async def test_address_in_use_is_a_configuration_error_and_a_retry_binds():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    server = ControlServer("app", TOKEN, f"127.0.0.1:{port}")
    try:
        with pytest.raises(ControlError) as raised:
            await asyncio.wait_for(server.bind(), 5)
        assert str(raised.value).startswith(f"configuration error: bind 127.0.0.1:{port}: ")
        assert len(str(raised.value)) > len(f"configuration error: bind 127.0.0.1:{port}: ")
        assert raised.value.code is None
        assert server.local_addr is None
        # serve() reports the same failure.
        with pytest.raises(ControlError, match="^configuration error: bind "):
            await asyncio.wait_for(server.serve(), 5)
    finally:
        holder.close()
    assert await asyncio.wait_for(server.bind(), 5) == f"127.0.0.1:{port}"
    assert server.local_addr == f"127.0.0.1:{port}"


def test_awaitables_need_a_running_loop():
    server = make_server()
    for method in (server.bind, server.serve, server.run, server.__aenter__):
        with pytest.raises(RuntimeError):
            method()
    with pytest.raises(RuntimeError):
        server.__aexit__(None, None, None)
    assert server.local_addr is None


# ---- the token check, seen from the dialer ----

@pytest.mark.parametrize("authorization", ["Bearer secret", "bearer secret"])
@pytest.mark.parametrize("subprotocols", [("tavrin-control.v1",), None, ("other",)],
                         ids=["offered", "none", "other"])
async def test_accepted_tokens_name_the_subprotocol(serving, call_dialer, authorization, subprotocols):
    seen, on_call = recorder()
    s = await serving(on_call)
    call = await call_dialer(s.url, authorization=authorization, subprotocols=subprotocols)
    assert call.subprotocol == "tavrin-control.v1"
    await call.stasis_start("ch-1")
    await wait_until(lambda: seen)
    assert seen[0].channel_id == "ch-1"


REFUSED = [
    ("missing", []),
    ("capitals", [("Authorization", "BEARER secret")]),
    ("two-spaces", [("Authorization", "Bearer  secret")]),
    ("tab", [("Authorization", "Bearer\tsecret")]),
    ("no-space", [("Authorization", "Bearersecret")]),
    ("wrong", [("Authorization", "Bearer secreT")]),
    ("prefix", [("Authorization", "Bearer xsecret")]),
    ("suffix", [("Authorization", "Bearer secretx")]),
    ("before-scheme", [("Authorization", "x Bearer secret")]),
    ("empty", [("Authorization", "")]),
    ("scheme-only", [("Authorization", "Bearer ")]),
    ("basic", [("Authorization", "Basic c2VjcmV0")]),
    ("duplicate", [("Authorization", "Bearer secret"), ("Authorization", "Bearer secret")]),
    ("duplicate-first-wrong", [("Authorization", "Bearer wrong"), ("Authorization", "Bearer secret")]),
]


async def test_refused_tokens_all_get_the_same_401(serving):
    seen, on_call = recorder()
    s = await serving(on_call)
    answers = {}
    for name, headers in REFUSED:
        answers[name] = await raw_exchange(s.port, upgrade_request(headers=headers))
    reference = answers["missing"]
    assert reference is not None and reference.status == 401 and reference.body == b"unauthorized"
    # Nothing but the length besides the status line and the body.
    assert [k.lower() for k, _ in reference.headers] == ["content-length"]
    different = {name: a.raw if a else None for name, a in answers.items() if a is None or a.raw != reference.raw}
    assert different == {}
    await settle()
    assert seen == []


@pytest.mark.parametrize(
    "token, presented, refused_by_parser",
    [("secr\u00e9t", "secr\xc3\xa9t", False),  # UTF-8 bytes of the token, outside 0x20..0x7E
     ("sec\x01ret", "sec\x01ret", True), ("sec\x7fret", "sec\x7fret", True), ("sec\x1bret", "sec\x1bret", True)],
    ids=["non-ascii", "soh", "del", "esc"],
)
async def test_a_token_outside_printable_ascii_can_never_be_presented(serving, token, presented, refused_by_parser):
    seen, on_call = recorder()
    s = await serving(on_call, token=token)
    answer = await raw_exchange(s.port, upgrade_request(headers=[("Authorization", "Bearer " + presented)]))
    if refused_by_parser:
        # The request parser refuses the header before the token is looked at.
        assert answer is None or (answer.status == 401 and answer.body == b"unauthorized")
    else:
        assert answer is not None and (answer.status, answer.body) == (401, b"unauthorized")
    await settle(0.1)
    assert seen == []


@pytest.mark.parametrize(
    "request_bytes",
    [upgrade_request(upgrade=False, headers=[("Authorization", "Bearer wrong")]),
     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"],
    ids=["get-without-upgrade", "post"],
)
async def test_plain_http_gets_no_401(serving, request_bytes):
    s = await serving()
    answer = await raw_exchange(s.port, request_bytes)
    assert answer is None or answer.status != 401


# ---- calls ----

async def test_stasis_start_right_after_the_handshake_reaches_a_sync_handler(serving, call_dialer):
    seen = []

    def on_call(call):
        seen.append((call.channel_id, call.app, call.sip_call_id, threading.get_ident()))
        return "ignored"

    s = await serving(on_call)
    calls = [await call_dialer(s.url, authorization="Bearer secret") for _ in range(3)]
    for i, call in enumerate(calls):
        await call.stasis_start(f"ch-{i}", sip_call_id=f"sip-{i}")
    await wait_until(lambda: len(seen) == 3)
    assert sorted(x[:3] for x in seen) == [(f"ch-{i}", "test-app", f"sip-{i}") for i in range(3)]
    assert all(x[3] != threading.get_ident() for x in seen)


async def test_async_handler_runs_on_the_loop_that_called_serve(serving, call_dialer):
    seen = []

    async def on_call(call):
        seen.append((call.channel_id, asyncio.get_running_loop(), threading.get_ident()))

    s = await serving(on_call)
    call = await call_dialer(s.url, authorization="bearer secret")
    await call.stasis_start("ch-a")
    await wait_until(lambda: seen)
    assert seen == [("ch-a", asyncio.get_running_loop(), threading.get_ident())]


async def test_verbs_use_their_own_connection_with_ids_from_one_counter(serving, call_dialer):
    if not hasattr(tavrin_control.Call, "command"):
        pytest.skip("Call.command is not built yet")
    calls = {}

    async def on_call(call):
        calls[call.channel_id] = call

    s = await serving(on_call)
    first = await call_dialer(s.url, authorization="Bearer secret")
    second = await call_dialer(s.url, authorization="Bearer secret")
    await first.stasis_start("one")
    await second.stasis_start("two")
    await wait_until(lambda: len(calls) == 2)
    await asyncio.wait_for(calls["one"].command("answer"), 5)
    await asyncio.wait_for(calls["two"].command("answer"), 5)
    await asyncio.wait_for(calls["one"].command("hold"), 5)
    ids_one = [f.id for f in first.commands()]
    ids_two = [f.id for f in second.commands()]
    assert ids_one == ["c-1", "c-3"] and ids_two == ["c-2"]
    assert [f.verb for f in first.commands()] == ["answer", "hold"]


async def test_a_connection_closing_without_stasis_end_ends_the_call_events(serving, call_dialer):
    if not hasattr(tavrin_control.Call, "next_event"):
        pytest.skip("Call.next_event is not built yet")
    seen, on_call = recorder()
    s = await serving(on_call)
    call = await call_dialer(s.url, authorization="Bearer secret")
    await call.stasis_start("ch-x")
    await call.push_event("ChannelDtmfReceived", channel="ch-x", payload={"digit": "1"})
    await wait_until(lambda: seen)
    await call.drop()
    first = await asyncio.wait_for(seen[0].next_event(), 5)
    assert first["kind"] == "ChannelDtmfReceived"
    assert await asyncio.wait_for(seen[0].next_event(), 5) is None


async def test_a_cancelled_serve_keeps_the_listener_for_the_next(serving, call_dialer):
    seen, on_call = recorder()
    s = await serving(on_call)
    await stop(s.task)
    assert s.server.local_addr == s.addr
    # The native accept loop ends at its next suspension, shortly after the
    # future was cancelled.
    await settle(0.2)
    # Dialled while nothing accepts: it waits in the listen queue.
    dial = asyncio.get_running_loop().create_task(call_dialer(s.url, authorization="Bearer secret"))
    await settle()
    assert not dial.done()
    s.task = asyncio.ensure_future(s.server.serve())
    call = await asyncio.wait_for(dial, 5)
    await call.stasis_start("ch-late")
    await wait_until(lambda: seen)
    assert seen[0].channel_id == "ch-late"
    assert s.server.local_addr == s.addr


async def test_run_is_serve_and_two_loops_share_the_listener(serving, call_dialer):
    seen, on_call = recorder()
    s = await serving(on_call)
    second = asyncio.ensure_future(s.server.run())
    try:
        calls = [await call_dialer(s.url, authorization="Bearer secret") for _ in range(4)]
        for i, call in enumerate(calls):
            await call.stasis_start(f"ch-{i}")
        await wait_until(lambda: len(seen) == 4)
    finally:
        await stop(second)


# ---- close ----

async def test_close_before_a_call_means_no_dispatch(serving, call_dialer):
    seen, on_call = recorder()
    s = await serving(on_call)
    s.server.close()
    s.server.close()  # any number of times
    call = await call_dialer(s.url, authorization="Bearer secret")
    await call.stasis_start("ch-1")
    await settle()
    assert seen == [] and not s.task.done()


# Calls delivered while the loop is busy, before the close() that ends the
# busy callback: enough for the dispatch of the last to come after the close.
DELIVERED_BEFORE_CLOSE = 50


@pytest.mark.parametrize("kind", ["coroutine", "plain returning a coroutine"])
async def test_calls_delivered_before_close_reach_the_handler_and_their_coroutines_run(serving, call_dialer, kind):
    # The StasisStart frames are written and read while the loop's thread is
    # busy, and close() comes in that same callback, before the loop could
    # start any handler or coroutine: every call delivered before close()
    # still reaches the handler and its coroutine runs; a later one does not.
    entered, ran = [], []

    async def body(call):
        ran.append(call.channel_id)

    if kind == "coroutine":
        async def on_call(call):
            entered.append(call.channel_id)
            await body(call)
    else:
        def on_call(call):
            entered.append(call.channel_id)
            return body(call)

    s = await serving(on_call)
    calls = [await call_dialer(s.url, authorization="Bearer secret") for _ in range(DELIVERED_BEFORE_CLOSE)]
    channels = [f"ch-{i}" for i in range(DELIVERED_BEFORE_CLOSE)]

    def busy_then_close():
        for call, channel in zip(calls, channels):
            call.burst([event_frame("StasisStart", channel=channel, app="test-app", payload={})])
        # Plain handlers enter on their threads meanwhile; coroutine
        # handlers' calls wait for this thread, delivered by now.
        deadline = time.monotonic() + (5 if kind != "coroutine" else 0.5)
        while time.monotonic() < deadline and (kind == "coroutine" or len(entered) < len(channels)):
            time.sleep(0.01)
        s.server.close()

    asyncio.get_running_loop().call_soon(busy_then_close)
    with contextlib.suppress(AssertionError):
        await wait_until(lambda: len(ran) == len(channels))
    late = await call_dialer(s.url, authorization="Bearer secret")
    await late.stasis_start("late")
    await settle()
    assert (len(entered), len(ran)) == (len(channels), len(channels))
    assert sorted(entered) == sorted(ran) == sorted(channels)


async def test_after_close_a_call_reaches_only_a_handler_registered_since(serving, call_dialer):
    # close() drops the handler: a serve() after it with no new on_call
    # reaches no handler (the router keeps no bridge of before), and one
    # with a new on_call reaches only that one; round after round. Handler k
    # is registered in round k - 1, after that round's close(): it may get
    # that round's "none" call (delivered late) but none of an earlier round.
    first, on_first = recorder()
    s = await serving(on_first)
    handlers = [first]
    for round_ in range(5):
        s.server.close()
        await stop(s.task)
        s.task = asyncio.ensure_future(s.server.serve())
        call = await call_dialer(s.url, authorization="Bearer secret")
        await call.stasis_start(f"none-{round_}")
        seen, on_call = recorder()
        handlers.append(seen)
        s.server.on_call(on_call)
        await stop(s.task)
        s.task = asyncio.ensure_future(s.server.serve())
        call = await call_dialer(s.url, authorization="Bearer secret")
        await call.stasis_start(f"new-{round_}")
        await wait_until(lambda: f"new-{round_}" in [c.channel_id for c in seen])
    await settle()
    for k, seen in enumerate(handlers):
        allowed = {f"new-{k - 1}"} | {f"none-{j}" for j in range(k)}
        assert {c.channel_id for c in seen} <= allowed, f"handler {k}"


async def test_handler_registered_after_serve_is_used_by_the_next_serve(serving, call_dialer):
    first, on_first = recorder()
    second, on_second = recorder()
    s = await serving(on_first)
    s.server.on_call(on_second)
    call = await call_dialer(s.url, authorization="Bearer secret")
    await call.stasis_start("a")
    await wait_until(lambda: first)
    await stop(s.task)
    s.task = asyncio.ensure_future(s.server.serve())
    call = await call_dialer(s.url, authorization="Bearer secret")
    await call.stasis_start("b")
    await wait_until(lambda: second)
    assert [c.channel_id for c in first] == ["a"] and [c.channel_id for c in second] == ["b"]


async def test_a_call_dialled_right_after_serve_is_restarted_reaches_the_new_handler(serving, call_dialer):
    # The cancelled serve()'s accept loop ends on a worker thread a little
    # later and may still accept the next call: that call must go to the
    # handler of the serve() started since, in every round.
    s = await serving()
    await stop(s.task)
    for round_ in range(40):
        seen, on_call = recorder()
        s.server.on_call(on_call)
        s.task = asyncio.ensure_future(s.server.serve())
        call = await call_dialer(s.url, authorization="Bearer secret")
        await call.stasis_start(f"ch-{round_}")
        await wait_until(lambda: seen)
        assert [c.channel_id for c in seen] == [f"ch-{round_}"], f"round {round_}"
        await stop(s.task)


async def test_async_with_closes_on_the_way_out_and_lets_errors_through(call_dialer):
    seen, on_call = recorder()
    server = make_server()
    with pytest.raises(KeyError):
        async with server as entered:
            assert entered is server and server.local_addr is None
            server.on_call(on_call)
            addr = await server.bind()
            task = asyncio.ensure_future(server.serve())
            raise KeyError("inside")
    try:
        call = await call_dialer(f"ws://{addr}/", authorization="Bearer secret")
        await call.stasis_start("ch-1")
        await settle()
        assert seen == [] and not task.done()
    finally:
        await stop(task)
    assert await server.__aexit__(1, 2, 3) is False


async def test_a_server_dropped_while_serving_goes_on_serving_its_calls(call_dialer):
    seen, on_call = recorder()
    server = make_server()
    server.on_call(on_call)
    addr = await server.bind()
    task = asyncio.ensure_future(server.serve())
    del server
    gc.collect()
    try:
        call = await call_dialer(f"ws://{addr}/", authorization="Bearer secret")
        await call.stasis_start("ch-1")
        await wait_until(lambda: seen)
    finally:
        await stop(task)


# ---- references (debug interpreter only) ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_server_methods_do_not_grow_the_total_refcount():
    handled = {"calls": 0}

    async def on_call(call):
        call.channel_id
        handled["calls"] += 1

    async def round_of_calls():
        for i in range(20):
            server = ControlServer("app", TOKEN, "127.0.0.1:0", reply_timeout_ms=1500)
            assert server.on_call(on_call) is on_call
            addr = await server.bind()
            assert server.local_addr == addr and await server.bind() == addr
            async with server as entered:
                assert entered is server
                server.on_call(on_call)
                task = asyncio.ensure_future(server.serve())
                if i % 5 == 0:
                    # Not the call_dialer fixture: it keeps every connection until the test ends.
                    call = await dial_call(f"ws://{addr}/", authorization="Bearer secret")
                    start = handled["calls"]
                    await call.stasis_start(f"ch-{i}")
                    await wait_until(lambda: handled["calls"] > start)
                    await call.close()
                    call.reader.cancel()
                    del call
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
            try:
                ControlServer("app", TOKEN, "nowhere")
            except ValueError:
                pass
            try:
                ControlServer("app", TOKEN, reply_timeout_ms=None)
            except TypeError:
                pass
            del server, entered, task
        await asyncio.sleep(0.1)
        gc.collect()

    await round_of_calls()
    before = sys.gettotalrefcount()
    await round_of_calls()
    after = sys.gettotalrefcount()
    assert after - before < 60, (before, after)
