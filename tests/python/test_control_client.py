"""ControlClient without run(): construction, signatures, connect and hello,
handshake failures, describe and raw commands, and stopping."""

import asyncio
import gc
import inspect
import math

import pytest

from tavrin_control import ControlClient, ControlError

from client_support import bounded, client_for, command_text
from peer import SUBPROTOCOL, Answer, Upgrade, run_python

HELLO = '{"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"test-app","protocol":1}}'


# ---- construction and the class ----

@pytest.mark.parametrize("kwargs, error", [
    ({"protocol": -1}, OverflowError),
    ({"protocol": 2**32}, OverflowError),
    ({"protocol": None}, TypeError),
    ({"protocol": "1"}, TypeError),
    ({"reply_timeout_ms": -1}, OverflowError),
    ({"reply_timeout_ms": 2**64}, OverflowError),
    ({"reconnect_backoff_ms": None}, TypeError),
    ({"url": 5}, TypeError),
    ({"app": None}, TypeError),
    ({"token": b"secret"}, TypeError),
    ({"bogus": 1}, TypeError),
])
def test_constructor_refuses_bad_arguments(kwargs, error):
    args = {"app": "a", "token": "t", **kwargs}
    with pytest.raises(error):
        ControlClient(**args)


def test_constructor_accepts_what_is_only_checked_at_connect():
    # Positional form, empty texts, a malformed URL and the range limits.
    ControlClient("", "", "not a url", 2**32 - 1, 2**64 - 1, 0)
    ControlClient("a", "t", None)
    with pytest.raises(TypeError):
        ControlClient("a")


def test_class_documentation_and_text_signatures():
    assert str(inspect.signature(ControlClient)) == (
        "(app, token, url=None, protocol=1, reply_timeout_ms=10000, reconnect_backoff_ms=1000)")
    assert ControlClient.__doc__.startswith("The dial-out control client")
    assert ControlClient.__module__ == "tavrin_control"
    expected = {
        "on_call": "(self, /, handler)",
        "on_app_event": "(self, /, handler)",
        "connect": "(self, /)",
        "describe": "(self, /)",
        "command": "(self, /, verb, module=None, target=None, args=None)",
        "run": "(self, /)",
        "shutdown": "(self, /)",
        "close": "(self, /)",
        "__aenter__": "(self, /)",
        "__aexit__": "(self, /, *_args)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(ControlClient, name))) == signature, name


def test_on_call_and_on_app_event_return_the_handler_itself():
    client = ControlClient("a", "t")

    @client.on_call
    def handler(call):
        pass

    assert handler.__name__ == "handler"
    for register in (client.on_call, client.on_app_event):
        marker = object()
        assert register(marker) is marker
        assert register(42) == 42
    with pytest.raises(TypeError):
        client.on_call()


def test_a_handler_that_refers_to_its_client_does_not_keep_it_alive():
    freed = []

    class Handler:
        def __init__(self, client):
            self.client = client

        def __call__(self, *args):
            pass

        def __del__(self):
            freed.append(True)

    client = ControlClient("a", "t")
    client.on_call(Handler(client))
    client.on_app_event(Handler(client))
    del client
    gc.collect()
    assert freed == [True, True]


def test_methods_need_a_running_loop():
    client = ControlClient("a", "t")
    for method in (client.connect, client.describe, client.run, client.__aenter__):
        with pytest.raises(RuntimeError):
            method()
    with pytest.raises(RuntimeError):
        client.command("ping")
    # __aexit__ has closed the client before it finds no loop.
    with pytest.raises(RuntimeError):
        client.__aexit__(None, None, None)


# ---- connect and hello ----

async def test_connect_sends_the_upgrade_and_hello_then_commands_continue_the_ids(control_peer):
    client = client_for(control_peer)
    assert await bounded(client.connect()) == ()
    request = await control_peer.next_request()
    assert request.path == "/control/ws"
    assert request.header_all("Authorization") == ["Bearer secret"]
    assert request.offered_subprotocols() == [SUBPROTOCOL]
    assert request.header("Origin") is None and request.header("Sec-WebSocket-Extensions") is None
    hello = await control_peer.next_command("hello")
    assert hello.text == HELLO

    # Connected: connect() again opens nothing; the next command is c-2.
    assert await bounded(client.connect()) == ()
    assert await bounded(client.command("ping")) is None
    ping = await control_peer.next_command("ping")
    assert ping.text == command_text("c-2", "ping", None, module=None)
    assert len(control_peer.connections) == 1
    client.close()


async def test_hello_carries_the_configured_protocol(control_peer):
    client = ControlClient("other-app", "secret", url=control_peer.url, protocol=7)
    await bounded(client.connect())
    hello = await control_peer.next_command("hello")
    assert hello.args == {"app": "other-app", "protocol": 7}
    client.close()


async def test_concurrent_first_connects_connect_once(control_peer):
    control_peer.answer("hello", Answer.ok({"app": "x", "protocol": 1, "subprotocol": SUBPROTOCOL},
                                           delay=0.2))
    client = client_for(control_peer)
    results = await bounded(asyncio.gather(client.connect(), client.connect(), client.describe(),
                                           client.command("ping")))
    assert results[:2] == [(), ()]
    assert len(control_peer.connections) == 1
    assert len(control_peer.commands("hello")) == 1
    ids = sorted(f.id for f in control_peer.commands())
    assert ids == ["c-1", "c-2", "c-3"]
    client.close()


@pytest.mark.parametrize("url, token, message", [
    ("not a url", "secret", "configuration error: invalid control url not a url: "),
    ("http://127.0.0.1:1/control/ws", "secret", "configuration error: invalid control url "),
    ("{url}", "bad\ntoken", "configuration error: invalid token header: failed to parse header value"),
    ("{url}", "bad\x7ftoken", "configuration error: invalid token header: failed to parse header value"),
    # A bad URL is reported before a bad token.
    ("not a url", "bad\ntoken", "configuration error: invalid control url not a url: "),
    # A URL's password is hidden, the rest shown as given.
    ("ws://user:secret@127.0.0.1:70000/control/ws", "t",
     "configuration error: invalid control url ws://user:***@127.0.0.1:70000/control/ws: URL error: "),
    ("ws://user:se cret@127.0.0.1/", "t", "configuration error: invalid control url ws://user:***@127.0.0.1/: "),
])
async def test_configuration_errors_are_reported_before_connecting(control_peer, url, token, message):
    client = ControlClient("a", token, url=url.format(url=control_peer.url))
    with pytest.raises(ControlError) as raised:
        await bounded(client.connect())
    assert str(raised.value).startswith(message)
    # Neither the token nor a password is shown.
    assert "secret" not in str(raised.value)
    assert raised.value.code is None
    assert control_peer.requests.items == []
    # Nothing was stored: the next attempt fails the same way.
    with pytest.raises(ControlError):
        await bounded(client.connect())


@pytest.mark.parametrize("status, text", [
    (401, "unauthorized: the control token was rejected (HTTP 401)"),
    (403, "unauthorized: the control token was rejected (HTTP 403)"),
    (500, "websocket error: the upgrade was answered with HTTP 500"),
    (503, "websocket error: the upgrade was answered with HTTP 503"),
])
async def test_a_first_connect_whose_upgrade_is_answered_with_an_http_status_fails(control_peer, status, text):
    control_peer.upgrade(Upgrade.answer_status(status, "no"))
    client = client_for(control_peer)
    with pytest.raises(ControlError) as raised:
        await bounded(client.connect())
    assert str(raised.value) == text
    assert raised.value.code is None
    # A later attempt starts afresh, with a fresh request id counter.
    await bounded(client.connect())
    assert (await control_peer.next_command("hello")).id == "c-1"
    client.close()


async def test_wrong_token_is_refused_by_the_server(control_peer):
    client = client_for(control_peer, token="wrong")
    with pytest.raises(ControlError, match=r"^unauthorized: the control token was rejected \(HTTP 401\)$"):
        await bounded(client.connect())


@pytest.mark.parametrize("answer, message", [
    (Answer.refuse("unsupported_version", "too new"),
     "control command rejected (UnsupportedVersion): too new"),
    (Answer.ok({"app": "x", "protocol": 1, "subprotocol": "Tavrin-Control.v1"}),
     "handshake failed: server negotiated subprotocol Tavrin-Control.v1, expected tavrin-control.v1"),
    (Answer.ok(None), "handshake failed: bad hello reply: "),
])
async def test_failed_hello_fails_the_connect(control_peer, answer, message):
    control_peer.answer("hello", answer)
    client = client_for(control_peer)
    with pytest.raises(ControlError) as raised:
        await bounded(client.connect())
    assert str(raised.value).startswith(message)
    code = "unsupported_version" if "rejected" in message else None
    assert raised.value.code == code


async def test_upgrade_without_the_subprotocol_fails_before_any_frame(control_peer):
    control_peer.upgrade(Upgrade.accept(subprotocol=None))
    client = client_for(control_peer)
    with pytest.raises(ControlError, match=r"^websocket error: "):
        await bounded(client.connect())
    await control_peer.no_command(within=0.2)


async def test_unreachable_server_is_a_websocket_io_error(control_peer):
    url = control_peer.url
    await control_peer.stop()
    client = ControlClient("a", "secret", url=url)
    with pytest.raises(ControlError, match=r"^websocket error: IO error: "):
        await bounded(client.connect())


# ---- describe and raw commands ----

async def test_describe_sends_null_target_and_args_and_returns_the_result(control_peer):
    control_peer.answer("describe", Answer.ok({"b": {"y": 1, "x": [1, 2.5, None, True]}, "a": "s"}))
    client = client_for(control_peer)
    result = await bounded(client.describe())
    assert result == {"a": "s", "b": {"x": [1, 2.5, None, True], "y": 1}}
    assert list(result) == ["a", "b"] and list(result["b"]) == ["x", "y"]
    frame = await control_peer.next_command("describe")
    assert frame.text == command_text("c-2", "describe", None, module=None)
    client.close()


@pytest.mark.parametrize("call, expected", [
    (dict(verb="ping"), command_text("c-2", "ping", None, module=None)),
    (dict(verb="status", module="core", target={"z": 1, "a": [1]}, args={}),
     '{"id":"c-2","type":"command","module":"core","verb":"status","target":{"a":[1],"z":1},"args":{}}'),
    (dict(verb="", module="", target=None, args=[1, "x"]),
     '{"id":"c-2","type":"command","module":"","verb":"","target":null,"args":[1,"x"]}'),
])
async def test_command_frames(control_peer, call, expected):
    control_peer.answer(call["verb"], Answer.ok({"n": 18446744073709551615}))
    client = client_for(control_peer)
    assert await bounded(client.command(**call)) == {"n": 18446744073709551615}
    assert (await control_peer.next_command(call["verb"])).text == expected
    client.close()


@pytest.mark.parametrize("call, error", [
    (lambda c: c.command(None), TypeError),
    (lambda c: c.command("v", module=1), TypeError),
    (lambda c: c.command("v", args=math.nan), ValueError),
    (lambda c: c.command("v", target={"x": math.inf}), ValueError),
    (lambda c: c.command("v", args={1, 2}), TypeError),
    (lambda c: c.command("v", args=object()), TypeError),
])
async def test_command_argument_errors_raise_at_the_call(control_peer, call, error):
    client = client_for(control_peer)
    with pytest.raises(error):
        call(client)
    await asyncio.sleep(0.1)
    assert control_peer.requests.items == []


async def test_refusals_and_timeouts_become_control_errors(control_peer):
    control_peer.answer("a", Answer.refuse("not_found", "no such thing"))
    control_peer.answer("b", Answer.refuse("invalid_state", ""))
    control_peer.answer("c", Answer.error_without_body())
    control_peer.answer("d", Answer.silence())
    client = client_for(control_peer, reply_timeout_ms=250)
    cases = [
        ("a", "control command rejected (NotFound): no such thing", "not_found"),
        ("b", "control command rejected (InvalidState): ", "invalid_state"),
        ("c", "control command rejected (ProtocolError): error reply without an error body",
         "protocol_error"),
        ("d", "timed out awaiting a reply after 250ms", None),
    ]
    for verb, message, code in cases:
        with pytest.raises(ControlError) as raised:
            await bounded(client.command(verb))
        assert (str(raised.value), raised.value.code) == (message, code)
        assert raised.value.args == (message,)
    client.close()


# ---- stopping ----

async def test_close_stops_a_connected_client_for_good(control_peer):
    control_peer.answer("slow", Answer.silence())
    client = client_for(control_peer)
    await bounded(client.connect())
    pending = client.command("slow")
    await control_peer.next_command("slow")
    assert client.close() is None
    with pytest.raises(ControlError) as raised:
        await bounded(pending, 2)
    assert (str(raised.value), raised.value.code) == ("control connection is closed", None)
    await control_peer.connections[0].wait_closed()
    assert client.close() is None and client.shutdown() is None
    # Stopped for good: connect() opens nothing, commands fail at once.
    assert await bounded(client.connect()) == ()
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(client.describe())
    assert await bounded(client.run()) == ()
    assert len(control_peer.connections) == 1


async def test_shutdown_stops_the_client_like_close(control_peer):
    client = client_for(control_peer)
    await bounded(client.connect())
    assert client.shutdown() is None
    await control_peer.connections[0].wait_closed()
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(client.command("x"))


async def test_close_before_first_use_stops_nothing(control_peer):
    client = client_for(control_peer)
    client.close()
    client.shutdown()
    assert await bounded(client.connect()) == ()
    assert await bounded(client.command("ping")) is None
    client.close()


async def test_close_during_the_first_connect_ends_it_and_keeps_nothing(control_peer):
    control_peer.answer("hello", Answer.ok({"app": "x", "protocol": 1, "subprotocol": SUBPROTOCOL},
                                           delay=0.3))
    client = client_for(control_peer)
    connecting = client.connect()
    await control_peer.next_command("hello")
    client.close()
    # Ended at once, before the reply, together with its connection.
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(connecting, 0.2)
    await control_peer.connections[0].wait_closed()
    # Nothing of it was kept: the next first use connects afresh.
    assert await bounded(client.command("x")) is None
    assert len(control_peer.connections) == 2
    client.close()


async def test_async_with_binds_the_client_and_closes_it_on_the_way_out(control_peer):
    client = client_for(control_peer)
    async with client as bound:
        assert bound is client
        assert control_peer.requests.items == []
        await bounded(client.connect())
    await control_peer.connections[0].wait_closed()
    with pytest.raises(ControlError, match="^control connection is closed$"):
        await bounded(client.command("x"))

    other = client_for(control_peer)
    with pytest.raises(KeyError):
        async with other:
            await bounded(other.connect())
            raise KeyError("propagates")
    await control_peer.connections[1].wait_closed()
    assert await bounded(other.__aexit__(None, None, None)) is False


# ---- what a client leaves behind ----

async def test_clients_dropped_without_close_close_their_connections(control_peer):
    for _ in range(20):
        client = client_for(control_peer)
        await bounded(client.connect())
    del client
    gc.collect()
    assert len(control_peer.connections) == 20
    for connection in control_peer.connections:
        await connection.wait_closed(5)


ROUNDS_SCRIPT = """
    import asyncio, gc, os, sys
    import tavrin_control

    url, warm, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

    def rss_kb():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    async def connect_close(count):
        for _ in range(count):
            client = tavrin_control.ControlClient("test-app", "secret", url=url)
            await asyncio.wait_for(client.connect(), 5)
            client.close()

    async def main():
        await connect_close(warm)
        await asyncio.sleep(0.2)
        gc.collect()
        before = (rss_kb(), len(os.listdir("/proc/self/fd")))
        await connect_close(rounds)
        await asyncio.sleep(0.2)
        gc.collect()
        print(*before, rss_kb(), len(os.listdir("/proc/self/fd")))

    asyncio.run(main())
"""


async def test_connect_close_rounds_leave_memory_and_descriptors_flat(control_peer):
    # The clients run in a child, so that the memory measured is theirs
    # alone; a client that is not freed whole costs above a kilobyte a round.
    rounds = 3000
    result = await run_python(ROUNDS_SCRIPT, args=(control_peer.url, "300", str(rounds)), timeout=150)
    assert result.returncode == 0, result.stderr
    rss_before, fds_before, rss_after, fds_after = map(int, result.stdout.split())
    assert fds_after <= fds_before
    assert (rss_after - rss_before) * 1024 / rounds < 150, f"RSS {rss_before} kB -> {rss_after} kB"

