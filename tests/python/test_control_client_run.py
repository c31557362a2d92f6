"""ControlClient.run(): handler dispatch, reconnect with resync and re-attached
calls, back-off, stopping, TLS, and one whole application session."""

import asyncio
import contextvars
import json
import threading
import time

import pytest

import tavrin_control
from tavrin_control import ControlClient, ControlError

from client_support import CallCatcher, bounded, call_from, client_for, command_text, running
from peer import SUBPROTOCOL, Answer, Upgrade, event_frame, run_python

SNAPSHOT = {"channel": "ch-1", "call_id": "k-1", "sip_call_id": "sip-1", "state": "Up",
            "vars": {"b": "2", "a": "1"}}


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


# ---- handlers ----

async def test_plain_on_call_runs_on_a_worker_thread_once_per_call(control_peer):
    seen = []
    loop = asyncio.get_running_loop()

    def on_call(call):
        seen.append((call.channel_id, threading.get_ident()))
        return "ignored"

    client = client_for(control_peer)
    async with running(client, control_peer, on_call):
        await control_peer.next_command("hello")
        await control_peer.stasis_start("ch-1", sip_call_id="abc")
        await control_peer.stasis_start("ch-2")
        await wait_until(lambda: len(seen) == 2)
    assert sorted(c for c, _ in seen) == ["ch-1", "ch-2"]
    assert all(t != threading.get_ident() for _, t in seen)
    assert loop.is_running()


async def test_async_on_call_runs_on_the_loop_in_the_context_of_run(control_peer):
    var = contextvars.ContextVar("var", default="unset")
    seen = asyncio.Queue()

    async def on_call(call):
        await asyncio.sleep(0)
        seen.put_nowait((call, threading.get_ident(), var.get()))

    client = client_for(control_peer)
    var.set("at run")
    async with running(client, control_peer, on_call):
        var.set("later")
        await control_peer.next_command("hello")
        await control_peer.stasis_start("ch-1", sip_call_id="abc", call_id="k")
        call, thread, value = await bounded(seen.get())
    assert (thread, value) == (threading.get_ident(), "at run")
    assert (call.channel_id, call.call_id, call.sip_call_id, call.app) == ("ch-1", "k", "abc", "test-app")
    assert call.is_reattached is False
    assert repr(call) == 'Call(channel_id="ch-1", sip_call_id=Some("abc"), reattached=false)'


@pytest.mark.parametrize("payload, expected", [
    ({"b": 1, "a": {"d": None, "c": [1]}}, {"a": {"c": [1], "d": None}, "b": 1}),
    (None, None),
    ([1, "x"], [1, "x"]),
])
@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "async"])
async def test_on_app_event_gets_name_and_payload(control_peer, payload, expected, asynchronous):
    got = asyncio.Queue()
    loop = asyncio.get_running_loop()

    def plain(name, data):
        loop.call_soon_threadsafe(got.put_nowait, (name, data))

    async def coroutine(name, data):
        got.put_nowait((name, data))

    client = client_for(control_peer)
    client.on_app_event(coroutine if asynchronous else plain)
    async with running(client, control_peer, lambda call: None):
        await control_peer.next_command("hello")
        await control_peer.push_event("DialogStateChanged", payload=payload)
        name, data = await bounded(got.get())
        # An event of a channel goes to its call, never to this handler.
        await control_peer.stasis_start("ch-1")
        await control_peer.push_event("ChannelStateChange", channel="ch-1", payload={})
        await asyncio.sleep(0.2)
        assert got.empty()
    assert name == "DialogStateChanged"
    assert data == expected
    if isinstance(expected, dict):
        assert list(data) == sorted(data)


async def test_handler_exceptions_are_printed_and_the_connection_goes_on(control_peer, capsys):
    def on_call(call):
        raise ValueError("boom in handler")

    async def on_app_event(name, payload):
        raise asyncio.CancelledError()  # not printed

    client = client_for(control_peer)
    client.on_app_event(on_app_event)
    printed = []

    def shown(text):
        printed.append(capsys.readouterr().err)
        return text in "".join(printed)

    async with running(client, control_peer, on_call) as run:
        await control_peer.push_event("Tick")
        await control_peer.stasis_start("ch-1")
        await wait_until(lambda: shown("boom in handler"))
        assert await bounded(client.command("still")) is None
        assert not run.done()
    assert "ValueError" in "".join(printed) and not shown("CancelledError")


async def test_handlers_are_taken_when_run_starts(control_peer):
    first, second = CallCatcher(), CallCatcher()
    client = client_for(control_peer)
    async with running(client, control_peer, first):
        await control_peer.next_command("hello")
        client.on_call(second)
        call = await call_from(control_peer, first)
        assert call.channel_id == "ch-1"
        await second.none()


async def _start_run_alone(client):
    return None, asyncio.ensure_future(client.run())


async def _start_connect_and_run(client):
    return asyncio.ensure_future(client.connect()), asyncio.ensure_future(client.run())


async def _start_run_and_connect(client):
    run = asyncio.ensure_future(client.run())
    return asyncio.ensure_future(client.connect()), run


async def _start_connect_awaited_then_run(client):
    await bounded(client.connect())
    return None, asyncio.ensure_future(client.run())


async def _start_command_awaited_then_run(client):
    await bounded(client.command("ping"))
    return None, asyncio.ensure_future(client.run())


@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "coroutine"])
@pytest.mark.parametrize("start", [_start_run_alone, _start_connect_and_run, _start_run_and_connect,
                                   _start_connect_awaited_then_run, _start_command_awaited_then_run],
                         ids=["run", "connect-and-run", "run-and-connect", "connect-then-run",
                              "command-then-run"])
async def test_a_call_sent_right_after_the_hello_answer_reaches_on_call(control_peer, start, asynchronous):
    # The call server hands a call over as soon as it has answered hello,
    # however the application starts: the call and the event behind it
    # reach the handler registered before the first connect.
    loop = asyncio.get_running_loop()
    for round_ in range(3):
        channel = f"early-{round_}"
        calls = asyncio.Queue()

        def hello_then_call(command, channel=channel):
            hello = control_peer._default_hello(command)
            return Answer.ok(hello.fields["result"], then=(
                event_frame("StasisStart", channel=channel, app="test-app", payload={}),
                event_frame("ChannelDtmfReceived", channel=channel, payload={"digit": "7"})))

        control_peer.answer("hello", hello_then_call)
        client = client_for(control_peer)
        if asynchronous:
            async def on_call(call, calls=calls):
                calls.put_nowait(call)
        else:
            def on_call(call, calls=calls):
                loop.call_soon_threadsafe(calls.put_nowait, call)
        client.on_call(on_call)
        connecting, run = await start(client)
        try:
            call = await bounded(calls.get())
            assert call.channel_id == channel
            event = await bounded(call.next_event())
            assert event == {"kind": "ChannelDtmfReceived", "payload": {"digit": "7"}}
            if connecting is not None:
                assert await bounded(connecting) == ()
            assert not run.done()
        finally:
            client.close()
            await bounded(run)


async def test_close_before_a_call_arrives_means_no_dispatch(control_peer):
    catcher = CallCatcher()
    client = client_for(control_peer)
    client.on_call(catcher)
    run = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    client.close()
    await control_peer.connections[0].stasis_start("ch-1")  # dropped if already closed
    await catcher.none()
    assert await bounded(run) == ()


async def test_close_between_the_handler_and_the_loop_closes_its_coroutine_unstarted(control_peer, recwarn):
    called = threading.Event()
    ran = []

    async def body():
        ran.append(True)

    def on_call(call):
        called.set()
        return body()

    client = client_for(control_peer)
    async with running(client, control_peer, on_call) as run:
        await control_peer.stasis_start("ch-1")
        # Hold the loop until the handler has returned its coroutine, then
        # close before the loop gets to start it.
        assert called.wait(5)
        time.sleep(0.05)
        client.close()
        assert await bounded(run) == ()
        await asyncio.sleep(0.1)
    assert ran == []
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


# ---- reconnect ----

async def test_reconnect_sends_hello_and_resync_and_reattaches_listed_channels(control_peer, caplog):
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=100)
    async with running(client, control_peer, catcher) as run:
        assert (await control_peer.next_command("hello")).id == "c-1"
        old = await call_from(control_peer, catcher, "ch-1", sip_call_id="sip-1")
        await control_peer.push_event("ChannelStateChange", channel="ch-1", payload={"state": "Ringing"})
        await bounded(client.command("between"))  # c-2
        control_peer.channels = [SNAPSHOT, {"channel": "ch-2"}]
        first = control_peer.current
        await control_peer.drop()

        hello = await control_peer.next_command("hello")
        resync = await control_peer.next_command("resync")
        assert hello.text == command_text("c-3", "hello", {"app": "test-app", "protocol": 1}, module=None)
        assert resync.text == command_text("c-4", "resync", None, module=None)
        assert hello.connection is resync.connection is not first

        reattached = {}
        for _ in range(2):
            call = await catcher.next()
            reattached[call.channel_id] = call
        new = reattached["ch-1"]
        assert (new.is_reattached, new.app, new.call_id, new.sip_call_id) == (True, None, "k-1", "sip-1")
        assert new.payload == {**SNAPSHOT, "vars": {"a": "1", "b": "2"}}
        assert repr(new) == 'Call(channel_id="ch-1", sip_call_id=Some("sip-1"), reattached=true)'
        bare = reattached["ch-2"]
        assert (bare.call_id, bare.sip_call_id, bare.payload["state"]) == ("", "", "")

        # The earlier Call reads what was queued for it, then None; the new
        # one gets the channel's later events.
        assert await bounded(old.next_event()) == {"kind": "ChannelStateChange",
                                                    "payload": {"state": "Ringing"}}
        assert await bounded(old.next_event()) is None
        await control_peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": "5"})
        assert await bounded(new.next_event()) == {"kind": "ChannelDtmfReceived",
                                                    "payload": {"digit": "5"}}
        # Both Calls' verbs go over the new connection.
        await bounded(old.hangup())
        sent = await control_peer.next_command("hangup")
        assert sent.connection is hello.connection and sent.id == "c-5"
        assert not run.done()


async def test_run_on_a_live_connection_opens_nothing_and_sends_no_resync(control_peer):
    client = client_for(control_peer)
    await bounded(client.connect())
    async with running(client) as run:
        await control_peer.no_command("resync", within=0.3)
        assert len(control_peer.connections) == 1 and not run.done()


async def test_run_reconnects_a_connection_lost_before_it_started(control_peer):
    client = client_for(control_peer)
    await bounded(client.connect())
    await control_peer.drop()
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(client.command("x"))
    async with running(client):
        resync = await control_peer.next_command("resync")
        hello = control_peer.commands("hello")[-1]
        assert hello.connection is resync.connection is not control_peer.connections[0]
        # Ids go on from the lost connection: hello, then resync right after it.
        assert int(resync.id[2:]) == int(hello.id[2:]) + 1 > 2
        assert await bounded(client.command("y")) is None


async def test_failed_reconnects_back_off_between_attempts(control_peer):
    backoff = 0.3
    client = client_for(control_peer, reconnect_backoff_ms=int(backoff * 1000))
    async with running(client) as run:
        await control_peer.next_command("hello")
        await control_peer.next_request()
        control_peer.upgrade(Upgrade.drop(), Upgrade.drop())
        control_peer.answer("hello", Answer.refuse("unavailable", "not yet"))
        await control_peer.drop()
        loop = asyncio.get_running_loop()
        times = []
        for _ in range(4):  # two dropped upgrades, a refused hello, then success
            await control_peer.next_request()
            times.append(loop.time())
        await control_peer.next_command("resync")
        assert not run.done()
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(gap >= backoff * 0.9 for gap in gaps), gaps


async def test_an_unanswered_hello_is_retried_after_the_reply_timeout_plus_the_backoff(control_peer):
    reply_timeout, backoff = 0.3, 0.2
    client = client_for(control_peer, reply_timeout_ms=int(reply_timeout * 1000),
                        reconnect_backoff_ms=int(backoff * 1000))
    async with running(client) as run:
        await control_peer.next_command("hello")
        await control_peer.next_request()
        control_peer.answer("hello", Answer.silence(), Answer.silence())
        await control_peer.drop()
        loop = asyncio.get_running_loop()
        times = []
        for _ in range(3):  # two hellos left unanswered, then one answered
            await control_peer.next_request()
            times.append(loop.time())
        await control_peer.next_command("resync")
        assert not run.done()
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(gap >= (reply_timeout + backoff) * 0.9 for gap in gaps), gaps


@pytest.mark.parametrize("end", ["close", "reset"])
async def test_connections_dropped_right_after_hello_are_followed_by_the_backoff(control_peer, end):
    # Three reconnects whose hello is answered and the connection then ended
    # (a Close frame, or a reset) each count as a failed attempt; the fourth
    # stays, and its resync re-attaches the call as after any reconnect.
    backoff = 0.3
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=int(backoff * 1000))
    async with running(client, control_peer, catcher) as run:
        await control_peer.next_request()  # the first connect's
        await call_from(control_peer, catcher, "ch-1")
        control_peer.channels = [{"channel": "ch-1"}]
        hello = {"app": "test-app", "protocol": 1, "subprotocol": SUBPROTOCOL}
        control_peer.answer("hello", *[Answer.burst(hello, end=end)] * 3)
        loop = asyncio.get_running_loop()
        times = []
        await control_peer.drop()
        for _ in range(4):
            await control_peer.next_request()
            times.append(loop.time())
        again = await catcher.next()
        assert (again.channel_id, again.is_reattached) == ("ch-1", True)
        assert not run.done()
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(gap >= backoff * 0.9 for gap in gaps), gaps


async def test_a_connection_up_longer_than_the_backoff_is_replaced_at_once(control_peer):
    backoff = 1.0
    client = client_for(control_peer, reconnect_backoff_ms=int(backoff * 1000))
    async with running(client, control_peer) as run:
        await asyncio.sleep(backoff + 0.1)
        await control_peer.drop()
        loop = asyncio.get_running_loop()
        dropped = loop.time()
        await control_peer.next_command("resync")
        assert loop.time() - dropped < backoff - 0.2
        assert not run.done()


@pytest.mark.parametrize("status", [401, 403])
async def test_reconnect_refused_for_its_token_ends_run(control_peer, status):
    client = client_for(control_peer, reconnect_backoff_ms=50)
    run = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    control_peer.upgrade(Upgrade.answer_status(status, "no"))
    await control_peer.drop()
    with pytest.raises(ControlError) as raised:
        await bounded(run)
    assert str(raised.value) == f"unauthorized: the control token was rejected (HTTP {status})"
    assert raised.value.code is None
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(client.command("x"))
    client.close()


@pytest.mark.parametrize("status", [404, 429, 500, 502, 503, 504])
async def test_reconnect_answered_with_another_http_status_backs_off_and_retries(control_peer, status):
    # A proxy in front of a restarting call server answers so for a while:
    # each such answer is a failed attempt, followed by the back-off.
    backoff = 0.1
    client = client_for(control_peer, reconnect_backoff_ms=int(backoff * 1000))
    run = asyncio.ensure_future(client.run())
    try:
        await control_peer.next_command("hello")
        await control_peer.next_request()
        control_peer.upgrade(Upgrade.answer_status(status, "busy"), Upgrade.answer_status(status, "busy"))
        await control_peer.drop()
        loop = asyncio.get_running_loop()
        times = []
        for _ in range(3):  # two answered with the status, then accepted
            await control_peer.next_request()
            times.append(loop.time())
        await control_peer.next_command("resync")
        assert not run.done()
        assert await bounded(client.command("after")) is None
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert all(gap >= backoff * 0.9 for gap in gaps), gaps
    finally:
        client.close()
        assert await bounded(run) == ()


@pytest.mark.parametrize("status", [401, 503])
async def test_first_connect_failure_ends_run_without_retry(control_peer, status):
    control_peer.upgrade(Upgrade.answer_status(status, "no"))
    client = client_for(control_peer, reconnect_backoff_ms=10)
    with pytest.raises(ControlError, match=rf"HTTP {status}\)?$"):
        await bounded(client.run())
    await asyncio.sleep(0.1)
    assert len(control_peer.requests.items) == 1


@pytest.mark.parametrize("stop", ["close", "shutdown"])
async def test_close_and_shutdown_end_run_waiting_or_backing_off(control_peer, stop):
    client = client_for(control_peer, reconnect_backoff_ms=60000)
    run = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    # Waiting on a live connection.
    getattr(client, stop)()
    assert await bounded(run, 2) == ()
    await control_peer.connections[0].wait_closed()

    # Backing off after a failed reconnect. The connection is lost before
    # run() starts, so that it is replaced at once although it was up for
    # less than the back-off.
    other = client_for(control_peer, reconnect_backoff_ms=60000)
    await bounded(other.connect())
    control_peer.upgrade(Upgrade.drop())
    await control_peer.drop()
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(other.command("x"))
    run = asyncio.ensure_future(other.run())
    await wait_until(lambda: len(control_peer.requests.items) == 3)  # the dropped reconnect
    await asyncio.sleep(0.1)
    getattr(other, stop)()
    assert await bounded(run, 2) == ()


async def test_cancelling_run_keeps_the_connection_for_commands(control_peer):
    client = client_for(control_peer)
    run = asyncio.ensure_future(client.run())
    await control_peer.next_command("hello")
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert await bounded(client.command("after")) is None
    client.close()


# ---- TLS ----

TLS_CLIENT = """
import asyncio, sys, tavrin_control

async def main():
    client = tavrin_control.ControlClient("tls", "secret", url=sys.argv[1])
    try:
        await asyncio.wait_for(client.connect(), 10)
        print("connected")
    except tavrin_control.ControlError as error:
        print(error)
        sys.exit(3)
    finally:
        client.close()

asyncio.run(main())
"""


@pytest.mark.parametrize("which, host, connects", [
    ("server", "127.0.0.1", True),
    ("server", "localhost", True),
    ("self_signed", "127.0.0.1", False),
    ("wrong_host", "127.0.0.1", False),
])
async def test_wss_verifies_the_server_against_the_trusted_roots(make_peer, test_certs, which, host,
                                                                 connects):
    peer = await make_peer(ssl=test_certs.server_context(which))
    result = await run_python(TLS_CLIENT, args=(peer.url_for(host),), ssl_cert_file=test_certs.ca_cert)
    if connects:
        assert (result.returncode, result.stdout.strip()) == (0, "connected"), result.stderr
        assert (await peer.next_command("hello")).args["app"] == "tls"
    else:
        assert result.returncode == 3, result.stderr
        assert result.stdout.startswith("websocket error: TLS error: "), result.stdout
        assert peer.commands() == []


# ---- one application session from start to end ----

async def test_an_application_session_survives_a_server_restart(control_peer):
    """Connect, take a call, answer it, read its events, lose the server,
    get the call back re-attached, read to the end, close."""
    events_seen = []
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    calls = []

    async def on_call(call):
        calls.append(call)
        if not call.is_reattached:
            await call.answer()
        while (event := await call.next_event()) is not None:
            events_seen.append((call.is_reattached, event["kind"]))
        if call.is_reattached:
            done.set()

    async with ControlClient("test-app", "secret", url=control_peer.url,
                             reconnect_backoff_ms=100) as client:
        probed = asyncio.Event()

        def dispatch(call):
            if call.channel_id == "probe":
                loop.call_soon_threadsafe(probed.set)
                return None
            return on_call(call)

        client.on_call(dispatch)
        await client.connect()
        run = asyncio.ensure_future(client.run())
        # A call that comes before run() has installed its handler is dropped.
        while not probed.is_set():
            await control_peer.stasis_start("probe")
            await asyncio.wait([asyncio.ensure_future(probed.wait())], timeout=0.05)
        await control_peer.stasis_start("ch-1", sip_call_id="sip-1")
        answer = await control_peer.next_command("answer")
        assert answer.text == '{"id":"c-2","type":"command","module":"sip","verb":"answer",' \
                              '"target":{"channel":"ch-1"},"args":{}}'
        await control_peer.push_event("ChannelStateChange", channel="ch-1", payload={"state": "Up"})

        control_peer.channels = [SNAPSHOT]
        # A reconnect that slips in while the server is going down is cut off
        # (a handshake has no time limit, so one left hanging would stay).
        control_peer.upgrade(Upgrade.drop(), Upgrade.drop(), Upgrade.drop())
        await control_peer.stop("drop")
        await asyncio.sleep(0.3)  # a few failed attempts while the server is away
        await control_peer.start()
        await control_peer.next_command("resync")
        await wait_until(lambda: len(calls) == 2)
        await control_peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": "1"})
        await control_peer.current.stasis_end("ch-1")
        await bounded(done.wait())
        assert not run.done()
    assert await bounded(run) == ()
    assert events_seen == [(False, "ChannelStateChange"), (True, "ChannelDtmfReceived"),
                           (True, "StasisEnd")]
    assert [c.is_reattached for c in calls] == [False, True]
    assert loop.is_running()
