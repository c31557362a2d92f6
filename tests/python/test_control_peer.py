"""The scripted peer itself, driven by a plain websockets client: answers,
upgrade refusals, drops and closes, restart on the same port, pushed events,
the per-call dialer, and wss with the test CA trusted in a child process."""

import asyncio
import json
import time

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from peer import (SUBPROTOCOL, Answer, Upgrade, UpgradeRefused, raw_exchange, run_python,
                  upgrade_request)


def client(url, token="secret", extra=(), **options):
    headers = [] if token is None else [("Authorization", f"Bearer {token}")]
    return connect(url, additional_headers=headers + list(extra), subprotocols=[SUBPROTOCOL],
                   compression=None, proxy=None, open_timeout=5, close_timeout=2, **options)


async def recv(ws, timeout=5.0):
    return await asyncio.wait_for(ws.recv(), timeout)


def command(verb, n=1, args=None):
    return json.dumps({"id": f"c-{n}", "type": "command", "verb": verb, "target": None,
                       "args": args}, separators=(",", ":"))


async def test_hello_answered_and_everything_recorded_as_received(control_peer):
    # Odd spacing, a non-ASCII text and an odd header case must all survive.
    sent = '{"id":"c-1", "type":"command","verb":"hello","target":null,"args":{"app":"dé","protocol":1}}'
    async with client(control_peer.url, extra=[("x-ODD-Case", "v1"), ("X-Later", "v2")]) as ws:
        await ws.send(sent)
        reply = await recv(ws)

    assert reply == ('{"id":"c-1","type":"reply","status":"ok","result":'
                     '{"app":"dé","protocol":1,"subprotocol":"tavrin-control.v1"}}')
    frame = await control_peer.next_command(verb="hello")
    assert (frame.text, frame.raw) == (sent, sent.encode("utf-8"))
    assert frame.keys == ["id", "type", "verb", "target", "args"]
    assert frame.connection is control_peer.connections[0]
    request = frame.connection.request
    assert (request.method, request.path, request.answer) == ("GET", "/control/ws", "101")
    assert request.header("authorization") == "Bearer secret"
    names = request.names()
    assert names.index("Authorization") < names.index("x-ODD-Case") < names.index("X-Later")
    assert request.offered_subprotocols() == [SUBPROTOCOL]


@pytest.mark.parametrize("answer, expected", [
    (Answer.refuse("not_found", "no such channel"),
     '{"id":"c-1","type":"reply","status":"error","error":{"code":"not_found","message":"no such channel"}}'),
    (Answer.ok(), '{"id":"c-1","type":"reply","status":"ok"}'),
    (Answer.ok(None), '{"id":"c-1","type":"reply","status":"ok","result":null}'),
    (Answer.ok({"value": "x"}), '{"id":"c-1","type":"reply","status":"ok","result":{"value":"x"}}'),
    (Answer.error_without_body(), '{"id":"c-1","type":"reply","status":"error"}'),
    (Answer.raw(lambda c: f'{{"type":"reply","id":"{c.id}","status":"OK"}}'),
     '{"type":"reply","id":"c-1","status":"OK"}'),
    (lambda c: Answer.ok(c.args), '{"id":"c-1","type":"reply","status":"ok","result":{"k":[1,2]}}'),
], ids=["refusal", "ok-no-result", "ok-null", "ok-result", "error-no-body", "raw", "callable"])
async def test_scripted_answers(control_peer, answer, expected):
    control_peer.answer("get_var", answer)
    async with client(control_peer.url) as ws:
        await ws.send(command("get_var", args={"k": [1, 2]}))
        assert await recv(ws) == expected


async def test_queued_answers_then_defaults_silence_and_delay(control_peer):
    control_peer.channels = [{"channel": "ch-1"}]
    control_peer.answer("get_var", Answer.silence(), Answer.ok({"value": "1"}))
    control_peer.answer("slow", Answer.ok("late", delay=0.3))
    async with client(control_peer.url) as ws:
        await ws.send(command("get_var", 1))
        await ws.send(command("get_var", 2))
        # The silenced c-1 gets nothing; c-2 takes the second queued answer.
        assert json.loads(await recv(ws)) == {"id": "c-2", "type": "reply", "status": "ok",
                                              "result": {"value": "1"}}
        await ws.send(command("get_var", 3))
        assert await recv(ws) == '{"id":"c-3","type":"reply","status":"ok"}'
        await ws.send(command("resync", 4))
        assert json.loads(await recv(ws))["result"] == {"channels": [{"channel": "ch-1"}]}
        # A delayed answer does not hold up the commands after it.
        await ws.send(command("slow", 5))
        await ws.send(command("fast", 6))
        assert [json.loads(await recv(ws))["id"] for _ in range(2)] == ["c-6", "c-5"]
    assert [f.id for f in control_peer.commands("get_var")] == ["c-1", "c-2", "c-3"]


async def test_waits_are_bounded_and_report_what_came(control_peer):
    async with client(control_peer.url) as ws:
        await ws.send(command("hello"))
        await recv(ws)
        started = time.monotonic()
        with pytest.raises(AssertionError, match=r"verb='resync'.*hello"):
            await control_peer.next_command(verb="resync", timeout=0.2)
        assert time.monotonic() - started < 2
        # The hello skipped by the filter is still there to be taken.
        assert (await control_peer.next_command()).verb == "hello"
        await control_peer.no_command(within=0.1)


@pytest.mark.parametrize("status, body", [(401, "unauthorized"), (403, "forbidden"),
                                          (500, "boom")])
async def test_upgrade_answered_with_a_status(control_peer, status, body):
    control_peer.upgrade(Upgrade.answer_status(status, body))
    with pytest.raises(InvalidStatus) as refused:
        async with client(control_peer.url):
            pass
    assert refused.value.response.status_code == status
    assert refused.value.response.body == body.encode()
    assert (await control_peer.next_request()).answer == str(status)
    # Only the queued answer was a refusal; the next upgrade is accepted.
    async with client(control_peer.url):
        pass
    assert control_peer.connections


@pytest.mark.parametrize("headers, upgrade, status, body, subprotocol", [
    ([("Authorization", "Bearer secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     None, 101, b"", SUBPROTOCOL),
    ([("Authorization", "bearer secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     None, 101, b"", SUBPROTOCOL),
    ([("Sec-WebSocket-Protocol", SUBPROTOCOL)], None, 401, b"unauthorized", None),
    ([("Authorization", "Bearer wrong"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     None, 401, b"unauthorized", None),
    ([("Authorization", "BEARER secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     None, 401, b"unauthorized", None),
    ([("Authorization", "Bearer  secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     None, 401, b"unauthorized", None),
    # The first of two Authorization headers counts.
    ([("Authorization", "Bearer wrong"), ("Authorization", "Bearer secret"),
      ("Sec-WebSocket-Protocol", SUBPROTOCOL)], None, 401, b"unauthorized", None),
    ([("Authorization", "Bearer secret")], None, 400, None, None),
    ([("Authorization", "Bearer secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     Upgrade.accept(None), 101, b"", None),
    ([("Authorization", "Bearer secret"), ("Sec-WebSocket-Protocol", SUBPROTOCOL)],
     Upgrade.accept("tavrin-control.v2"), 101, b"", "tavrin-control.v2"),
], ids=["bearer", "lower-bearer", "no-token", "wrong-token", "capital-bearer", "two-spaces",
        "first-header-counts", "no-subprotocol-offered", "accept-without-subprotocol",
        "accept-wrong-subprotocol"])
async def test_token_and_subprotocol_checks(control_peer, headers, upgrade, status, body,
                                            subprotocol):
    if upgrade is not None:
        control_peer.upgrade(upgrade)
    answer = await raw_exchange(control_peer.port,
                                upgrade_request("/control/ws", headers=headers))
    assert answer.status == status
    if body is not None:
        assert answer.body == body
    assert answer.header("Sec-WebSocket-Protocol") == subprotocol
    assert (await control_peer.next_request()).header_all("Authorization") == [
        v for k, v in headers if k == "Authorization"]


async def test_upgrade_dropped_or_held(control_peer):
    control_peer.upgrade(Upgrade.drop(), Upgrade.hang())
    request = upgrade_request("/control/ws", headers=[("Authorization", "Bearer secret")])
    assert await raw_exchange(control_peer.port, request) is None
    with pytest.raises(TimeoutError):
        await raw_exchange(control_peer.port, request, timeout=0.3)
    assert [r.answer for r in control_peer.requests.items] == ["drop", "hang"]


@pytest.mark.parametrize("cue, close_frame", [
    (lambda peer, ws: peer.drop(), None),
    (lambda peer, ws: peer.close(4000, "bye"), (4000, "bye")),
    # A command whose scripted answer ends the connection.
    (lambda peer, ws: ws.send(command("hangup", 2)), None),
], ids=["drop", "close", "scripted-drop"])
async def test_connection_dropped_or_closed_on_cue(control_peer, cue, close_frame):
    control_peer.always("hangup", Answer.drop())
    async with client(control_peer.url) as ws:
        await ws.send(command("hello"))
        await recv(ws)
        await cue(control_peer, ws)
        with pytest.raises(ConnectionClosed):
            while True:
                await recv(ws)
        rcvd = ws.protocol.close_rcvd
        assert (None if rcvd is None else (rcvd.code, rcvd.reason)) == close_frame
    await control_peer.connections[0].wait_closed()


async def test_client_close_frame_recorded(control_peer):
    async with client(control_peer.url) as ws:
        await ws.close(1000, "done")
    connection = await control_peer.next_connection()
    await connection.wait_closed()
    assert (connection.close_frame_received, connection.close_code,
            connection.close_reason) == (True, 1000, "done")


async def test_restart_on_the_same_port(control_peer):
    port = control_peer.port
    ws = await client(control_peer.url)
    await control_peer.stop()
    with pytest.raises(ConnectionClosed):
        await recv(ws)
    assert ws.protocol.close_rcvd is None
    with pytest.raises(OSError):
        async with client(control_peer.url):
            pass

    await control_peer.start()
    assert control_peer.port == port
    async with client(control_peer.url) as ws:
        await ws.send(command("hello", 2))
        assert json.loads(await recv(ws))["status"] == "ok"
    hello = await control_peer.next_command(verb="hello")
    assert hello.id == "c-2" and hello.connection is control_peer.connections[1]


async def test_events_pushed_on_cue(control_peer):
    async with client(control_peer.url) as ws:
        await control_peer.next_connection()
        await control_peer.stasis_start("ch-1", call_id="call-1", sip_call_id="abc@host",
                                        headers={"X-Tenant": "7"}, payload={"from": "sip:a@b"})
        assert await recv(ws) == (
            '{"type":"event","event":"StasisStart","channel":"ch-1","app":"test-app",'
            '"call_id":"call-1","sip_call_id":"abc@host",'
            '"payload":{"from":"sip:a@b","headers":{"X-Tenant":"7"}}}')
        await control_peer.push_event("DialogStateChanged", payload={"state": "up"})
        assert await recv(ws) == ('{"type":"event","event":"DialogStateChanged",'
                                  '"payload":{"state":"up"}}')
        await control_peer.push_event("Custom")
        assert await recv(ws) == '{"type":"event","event":"Custom"}'
        await control_peer.send_raw("not json")
        assert await recv(ws) == "not json"


async def test_dialer_pushes_stasis_start_and_answers_commands(control_peer, call_dialer):
    # The peer stands in for an application's per-call listener here.
    call = await call_dialer(control_peer.url, authorization="Bearer secret")
    call.script.answer("get_header", Answer.ok({"value": "7"}))
    listener_side = await control_peer.next_connection()
    assert listener_side.request.header("Authorization") == "Bearer secret"
    assert call.subprotocol == SUBPROTOCOL

    await call.stasis_start("ch-9", sip_call_id="abc", headers={"X-A": "1"})
    event = await control_peer.next_frame()
    assert event.data == {"type": "event", "event": "StasisStart", "channel": "ch-9",
                          "app": "test-app", "sip_call_id": "abc",
                          "payload": {"headers": {"X-A": "1"}}}

    sent = ('{"id":"c-1","type":"command","module":"sip","verb":"get_header",'
            '"target":{"channel":"ch-9"},"args":{"name":"X-A"}}')
    await listener_side.send(sent)
    assert (await call.next_command(verb="get_header")).text == sent
    reply = await control_peer.next_frame()
    assert reply.text == '{"id":"c-1","type":"reply","status":"ok","result":{"value":"7"}}'

    await call.close()
    await listener_side.wait_closed()
    assert listener_side.close_frame_received


@pytest.mark.parametrize("authorization", [None, "Bearer wrong"])
async def test_dialer_reports_a_refused_upgrade(control_peer, call_dialer, authorization):
    with pytest.raises(UpgradeRefused) as refused:
        await call_dialer(control_peer.url, authorization=authorization)
    assert (refused.value.status, refused.value.body) == (401, b"unauthorized")


async def test_dialer_takes_a_subprotocol_it_did_not_offer(make_peer, call_dialer):
    listener = await make_peer(require_subprotocol=False)
    call = await call_dialer(listener.url, authorization="Bearer secret", subprotocols=None)
    assert call.subprotocol == SUBPROTOCOL
    assert call.request.header("Sec-WebSocket-Protocol") is None


TLS_CLIENT = """
    import asyncio, ssl, sys
    from websockets.asyncio.client import connect

    async def main():
        async with connect(sys.argv[1], ssl=ssl.create_default_context(), proxy=None,
                           additional_headers=[("Authorization", "Bearer secret")],
                           subprotocols=["tavrin-control.v1"], open_timeout=5) as ws:
            await ws.send('{"id":"c-1","type":"command","verb":"hello","target":null,'
                          '"args":{"app":"tls","protocol":1}}')
            print(await asyncio.wait_for(ws.recv(), 5))

    asyncio.run(main())
"""


@pytest.mark.parametrize("which, host, failure", [
    ("server", "127.0.0.1", None),
    ("server", "localhost", None),
    ("self_signed", "127.0.0.1", "self-signed certificate"),
    ("wrong_host", "127.0.0.1", "IP address mismatch"),
])
async def test_wss_with_the_test_ca_trusted_in_a_child(make_peer, test_certs, which, host,
                                                       failure):
    peer = await make_peer(ssl=test_certs.server_context(which))
    assert peer.url.startswith("wss://")
    result = await run_python(TLS_CLIENT, args=(peer.url_for(host),),
                              ssl_cert_file=test_certs.ca_cert)
    if failure is None:
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["result"]["app"] == "tls"
    else:
        assert result.returncode != 0
        assert "CERTIFICATE_VERIFY_FAILED" in result.stderr and failure in result.stderr


async def test_child_script_is_bounded():
    with pytest.raises(AssertionError, match="still running"):
        await run_python("import time; print('started', flush=True); time.sleep(30)",
                         timeout=0.5)
