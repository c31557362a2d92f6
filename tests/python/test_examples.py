"""The local call-server simulator and the example applications.

The simulator is checked on its own with a plain WebSocket client standing in
for the application; each example then runs as a child process against the
simulator (in this test's event loop, on 127.0.0.1 and a free port) through
whole call flows. Every wait is bounded."""

import asyncio
import json
import socket
import sys
from contextlib import asynccontextmanager
from pathlib import Path

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.exceptions import InvalidStatus

import tavrin_control
from peer import SUBPROTOCOL, UpgradeRequest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

from simulator import CallerScript, CallServer, ControlEndpoint, dial_calls  # noqa: E402

TOKEN = "demo-token"
WAIT = 5.0
EXAMPLE_TIMEOUT = 30.0


# ---- helpers ----

def missing(*dotted: str) -> list[str]:
    """The names among `dotted` ("Class.member") that the built module lacks."""
    absent = []
    for name in dotted:
        owner = tavrin_control
        for part in name.split("."):
            if not hasattr(owner, part):
                absent.append(name)
                break
            owner = getattr(owner, part)
    return absent


def needs(*dotted: str):
    names = missing(*dotted)
    return pytest.mark.skipif(bool(names), reason=f"not in the module yet: {', '.join(names)}")


def quiet(_line: str) -> None:
    pass


@pytest.fixture
async def endpoint_for():
    """`await endpoint_for(caller, calls=1)`: a started simulator endpoint;
    stopped after the test."""
    started = []

    async def make(caller: CallerScript | None = None, *, calls: int = 1) -> ControlEndpoint:
        server = CallServer("demo", caller or CallerScript(step=0.01))
        endpoint = ControlEndpoint(server, token=TOKEN, calls=calls, printer=quiet)
        await endpoint.start()
        started.append(endpoint)
        return endpoint

    yield make
    for endpoint in started:
        await endpoint.stop()


class App:
    """A bare application on a plain WebSocket: sends commands, reads frames."""

    def __init__(self, ws) -> None:
        self.ws = ws
        self.ids = 0

    async def send(self, verb, target=None, args=None, module="sip") -> str:
        self.ids += 1
        frame = {"id": f"c-{self.ids}", "type": "command"}
        if module is not None:
            frame["module"] = module
        frame.update(verb=verb, target=target, args=args)
        await self.ws.send(json.dumps(frame))
        return frame["id"]

    async def frame(self) -> dict:
        return json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))

    async def reply(self, command_id: str) -> dict:
        while (frame := await self.frame())["type"] != "reply" or frame["id"] != command_id:
            pass
        return frame

    async def call(self, verb, target=None, args=None, module="sip") -> dict:
        return await self.reply(await self.send(verb, target, args, module))

    async def event(self, name: str) -> dict:
        while (frame := await self.frame()).get("event") != name:
            pass
        return frame

    async def events_until(self, last: str) -> list[dict]:
        seen = []
        while True:
            frame = await self.frame()
            if frame["type"] == "event":
                seen.append(frame)
                if frame["event"] == last:
                    return seen


async def open_app(endpoint: ControlEndpoint, token: str = TOKEN) -> App:
    ws = await connect(endpoint.url, subprotocols=[SUBPROTOCOL], open_timeout=WAIT,
                       additional_headers=[("Authorization", f"Bearer {token}")])
    return App(ws)


# ---- the simulator on its own ----

class TestSimulatorEndpoint:
    @pytest.mark.parametrize("headers,subprotocols,status", [
        ([("Authorization", "Bearer wrong")], [SUBPROTOCOL], 401),
        ([], [SUBPROTOCOL], 401),
        ([("Authorization", f"Bearer {TOKEN}")], None, 400),
    ], ids=["wrong token", "no token", "no subprotocol"])
    async def test_upgrade_is_checked(self, endpoint_for, headers, subprotocols, status):
        endpoint = await endpoint_for()
        with pytest.raises(InvalidStatus) as refused:
            await connect(endpoint.url, subprotocols=subprotocols, additional_headers=headers,
                          open_timeout=WAIT)
        assert refused.value.response.status_code == status

    async def test_hello_with_another_protocol_is_refused_and_plays_no_call(self, endpoint_for):
        endpoint = await endpoint_for()
        app = await open_app(endpoint)
        hello = await app.call("hello", args={"app": "demo", "protocol": 2}, module=None)
        assert hello["error"]["code"] == "unsupported_version"
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(app.ws.recv(), 0.3)
        await app.ws.close()

    async def test_hello_then_a_call_arrives_with_its_sip_headers(self, endpoint_for):
        endpoint = await endpoint_for()
        app = await open_app(endpoint)
        hello = await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        assert hello["result"] == {"app": "demo", "protocol": 1, "subprotocol": SUBPROTOCOL}
        start = await app.event("StasisStart")
        assert start["channel"] and start["app"] == "demo" and start["sip_call_id"]
        assert start["payload"]["headers"]["From"].startswith('"Ada"')
        await app.ws.close()

    async def test_commands_get_the_results_the_module_reads(self, endpoint_for):
        endpoint = await endpoint_for()
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        channel = (await app.event("StasisStart"))["channel"]
        target = {"channel": channel}
        cases = [
            ("get_header", {"name": "X-Campaign"}, {"name": "X-Campaign", "value": "spring"}),
            ("get_header", {"name": "X-None"}, {"name": "X-None", "value": None}),
            ("set_var", {"key": "lang", "value": "de"}, None),
            ("get_var", {"key": "lang"}, {"key": "lang", "value": "de"}),
        ]
        for verb, args, result in cases:
            reply = await app.call(verb, target, args, module=None if "var" in verb else "sip")
            assert reply["status"] == "ok", verb
            assert reply.get("result") == result, verb
        recording = (await app.call("record_start", target, {}))["result"]
        assert recording["channel"] == channel and recording["recording_id"]
        refusals = [
            ("answer", {"channel": "nobody"}, "sip", "not_found"),
            ("teleport", target, "sip", "unsupported_verb"),
            ("answer", target, "fax", "unsupported_verb"),
        ]
        for verb, where, module, code in refusals:
            reply = await app.call(verb, where, {}, module)
            assert (reply["status"], reply["error"]["code"]) == ("error", code), verb
        await app.ws.close()

    @pytest.mark.parametrize("outcome,final,ends", [
        ("completed", "TransferCompleted", True),
        ("failed", "TransferFailed", False),
    ])
    async def test_transfer_progress_ends_in_one_final_event(self, endpoint_for, outcome,
                                                             final, ends):
        endpoint = await endpoint_for(CallerScript(transfer_outcome=outcome, step=0.01))
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        channel = (await app.event("StasisStart"))["channel"]
        await app.call("refer", {"channel": channel}, {"to": "sip:sales@pbx.example"})
        events = await app.events_until(final)
        assert [e["event"] for e in events] == ["TransferProgress", "TransferProgress", final]
        if ends:
            assert (await app.frame())["event"] == "StasisEnd"
        else:
            # The caller is still here: the application can go on with the call.
            assert (await app.call("hangup", {"channel": channel}, {}))["status"] == "ok"
            assert (await app.event("StasisEnd"))["payload"] == {"cause": "normal"}
        await app.ws.close()

    async def test_caller_keys_in_a_group_after_each_finished_prompt(self, endpoint_for):
        endpoint = await endpoint_for(CallerScript(digits=["12", "#"], step=0.01))
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        target = {"channel": (await app.event("StasisStart"))["channel"]}
        pressed = []
        for _ in range(3):
            await app.call("play", target, {"file": "menu"})
            events = await app.events_until("PlayFinished")
            assert events[-2]["event"] == "PlayStarted"
            pressed.append(await collect_digits(app))
        assert pressed == ["12", "#", ""]
        await app.ws.close()

    async def test_dial_reply_and_branch_events(self, endpoint_for):
        endpoint = await endpoint_for()
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        channel = (await app.event("StasisStart"))["channel"]
        # The module sends a target with nothing but its URI as a bare string.
        targets = ["sip:a@pbx.example", {"uri": "sip:b@pbx.example", "to": "sip:desk@pbx.example"}]
        reply = await app.call("dial", {"channel": channel},
                               {"targets": targets, "on_answer": "bridge"})
        result = reply["result"]
        assert (result["channel"], result["targets"], result["on_answer"]) == (channel, 2,
                                                                               "bridge")
        assert [b["target"] for b in result["branches"]] == ["sip:a@pbx.example",
                                                             "sip:b@pbx.example"]
        events = await app.events_until("StasisEnd")
        kinds = [e["event"] for e in events]
        assert kinds == ["DialBranch", "DialBranch", "DialBranchFailed", "DialAnswered",
                         "ChannelBridged", "StasisEnd"]
        assert events[3]["payload"]["leg_id"] == result["branches"][1]["leg_id"]
        await app.ws.close()

    async def test_resync_after_a_reconnect_lists_the_live_call(self, endpoint_for):
        endpoint = await endpoint_for()
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        start = await app.event("StasisStart")
        await app.ws.close()
        again = await open_app(endpoint)
        await again.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        channels = (await again.call("resync", module=None))["result"]["channels"]
        assert [(c["channel"], c["sip_call_id"]) for c in channels] == [
            (start["channel"], start["sip_call_id"])]
        # The call goes on over the new connection, and no second call is played.
        await again.call("hangup", {"channel": start["channel"]}, {})
        assert (await again.event("StasisEnd"))["channel"] == start["channel"]
        await asyncio.wait_for(endpoint.done.wait(), WAIT)
        await again.ws.close()

    async def test_originate_brings_the_new_leg_in_as_a_call(self, endpoint_for):
        endpoint = await endpoint_for(calls=0)
        app = await open_app(endpoint)
        await app.call("hello", args={"app": "demo", "protocol": 1}, module=None)
        reply = await app.call("originate", None, {"channel": "out-1", "to": "sip:x@pbx.example"})
        assert reply["result"]["channel"] == "out-1" and reply["result"]["sip_call_id"]
        start = await app.event("StasisStart")
        assert (start["channel"], start["payload"]["direction"]) == ("out-1", "outbound")
        again = await app.call("originate", None, {"channel": "out-1", "to": "sip:x@pbx.example"})
        assert again["error"]["code"] == "conflict"
        await app.ws.close()


async def collect_digits(app: App) -> str:
    """The digits that arrive before the line goes quiet."""
    digits = ""
    while True:
        try:
            frame = json.loads(await asyncio.wait_for(app.ws.recv(), 0.3))
        except TimeoutError:
            return digits
        if frame.get("event") == "ChannelDtmfReceived":
            digits += frame["payload"]["digit"]


@pytest.mark.parametrize("argv", [
    ["--calls", "3", "--step", "0.5", "serve"],
    ["serve", "--calls", "3", "--step", "0.5"],
    ["--calls", "1", "serve", "--calls", "3", "--step", "0.5"],
    ["--calls", "3", "--step", "0.5", "dial", "ws://127.0.0.1:1/"],
    ["dial", "ws://127.0.0.1:1/", "--calls", "3", "--step", "0.5"],
], ids=["before serve", "after serve", "after wins", "before dial", "after dial"])
def test_simulator_options_go_before_or_after_the_mode(argv):
    from simulator.cli import parse_args
    args = parse_args(argv)
    assert (args.calls, args.step, args.token, args.digits) == (3, 0.5, "demo-token", "7,1")


@pytest.mark.parametrize("argv,headers", [
    (["dial", "ws://127.0.0.1:1/"], []),
    (["dial", "ws://127.0.0.1:1/", "--header", "X-Blocked: yes"], [("X-Blocked", "yes")]),
    (["--header", "X-Blocked:yes", "--header", "From: <sip:x@y>", "serve"],
     [("X-Blocked", "yes"), ("From", "<sip:x@y>")]),
], ids=["none", "after dial", "repeated before serve"])
def test_simulator_header_option(argv, headers):
    from simulator.cli import parse_args
    assert parse_args(argv).header == headers


def test_simulator_refuses_a_header_without_a_name(capsys):
    from simulator.cli import parse_args
    with pytest.raises(SystemExit):
        parse_args(["dial", "ws://127.0.0.1:1/", "--header", "X-Blocked yes"])
    assert "NAME: VALUE" in capsys.readouterr().err


class TestSimulatorDialer:
    async def test_dials_with_the_token_and_pushes_the_call_first(self):
        requests, firsts = [], []

        async def application(ws):
            requests.append(UpgradeRequest("GET", ws.request.path, "HTTP/1.1",
                                           list(ws.request.headers.raw_items())))
            first = json.loads(await ws.recv())
            firsts.append(first)
            await ws.send(json.dumps({"id": "c-1", "type": "command", "module": "sip",
                                      "verb": "hangup", "target": {"channel": first["channel"]},
                                      "args": {}}))
            async for _ in ws:  # until the simulator closes the call's connection
                pass

        async with serve(application, "127.0.0.1", 0, subprotocols=[SUBPROTOCOL]) as listener:
            port = listener.sockets[0].getsockname()[1]
            server = CallServer("demo", CallerScript(step=0.01))
            await asyncio.wait_for(dial_calls(server, f"ws://127.0.0.1:{port}/", token=TOKEN,
                                              calls=2, call_timeout=WAIT, printer=quiet),
                                   2 * WAIT)
        assert [r.header("Authorization") for r in requests] == [f"Bearer {TOKEN}"] * 2
        assert [f["event"] for f in firsts] == ["StasisStart"] * 2
        assert firsts[0]["channel"] != firsts[1]["channel"]
        assert server.log[-1].endswith("ended (normal)")

    async def test_dials_nothing_but_the_loopback(self):
        server = CallServer("demo", CallerScript(step=0.01))
        with pytest.raises(ValueError, match="only 127.0.0.1"):
            await asyncio.wait_for(dial_calls(server, "ws://192.0.2.1:8790/", token=TOKEN,
                                              printer=quiet), WAIT)


async def run_script(script: str, *args: str, timeout: float = EXAMPLE_TIMEOUT,
                     stderr: int = asyncio.subprocess.STDOUT) -> tuple[int, str, str]:
    """Runs examples/`script` (a file or the simulator's folder) with `args`;
    returns (exit code, stdout, stderr), stderr "" when it went to stdout.
    The child is killed when it outlives `timeout`."""
    child = await asyncio.create_subprocess_exec(
        sys.executable, str(ROOT / "examples" / script), *args,
        stdout=asyncio.subprocess.PIPE, stderr=stderr)
    try:
        out, err = await asyncio.wait_for(child.communicate(), timeout)
    except TimeoutError:
        child.kill()
        out, _ = await asyncio.wait_for(child.communicate(), 5)
        raise AssertionError(f"{script} still running after {timeout}s:\n{out.decode()}")
    return child.returncode, out.decode(errors="replace"), (err or b"").decode(errors="replace")


async def run_example(script: str, *args: str, timeout: float = EXAMPLE_TIMEOUT):
    """Runs examples/`script` with `args`; returns (exit code, output)."""
    code, out, _ = await run_script(script, *args, timeout=timeout)
    return code, out


# ---- the simulator's command line when a run cannot go on ----

@asynccontextmanager
async def control_server(token: str):
    """The module's ControlServer for application "demo", serving."""
    async with tavrin_control.ControlServer("demo", token, bind="127.0.0.1:0") as server:
        address = await server.bind()
        serving = asyncio.ensure_future(server.serve())
        try:
            yield f"ws://{address}/"
        finally:
            serving.cancel()
            await asyncio.wait([serving], timeout=WAIT)


@asynccontextmanager
async def nothing_listening():
    yield f"ws://127.0.0.1:{free_port()}/"


@asynccontextmanager
async def no_scheme():
    yield f"127.0.0.1:{free_port()}"


@asynccontextmanager
async def unaccepting_socket():
    """A port that listens but never accepts: taken for a second listener,
    and it never answers an upgrade (the kernel completes the TCP handshake)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield str(listener.getsockname()[1])


def application(after_start):
    """A per-call application on a plain WebSocket: takes the call's
    StasisStart, then runs `after_start(ws, stasis_start)`."""
    @asynccontextmanager
    async def listening():
        async def handler(ws):
            await after_start(ws, json.loads(await ws.recv()))

        async with serve(handler, "127.0.0.1", 0, subprotocols=[SUBPROTOCOL]) as listener:
            yield f"ws://127.0.0.1:{listener.sockets[0].getsockname()[1]}/"
    return listening


async def close_at_once(ws, _start) -> None:
    await ws.close()


async def hang_up_and_close(ws, start) -> None:
    # The Close frame follows the command without waiting for its reply.
    await ws.send(json.dumps({"id": "c-1", "type": "command", "module": "sip",
                              "verb": "hangup", "target": {"channel": start["channel"]},
                              "args": {}}))
    await ws.close()


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Each case: what the simulator meets (yields WHERE), its command line, the
# exit code and the one line on stderr ("" for none), WHERE filled in. Every
# run's --timeout is far beyond the bound on the child, so a simulator that
# waits for its timeout instead of saying what went wrong fails the case. The
# last case closes too, but once the call's end is under way: no failure.
SIMULATOR_ENDINGS = [
    pytest.param(lambda: control_server("other-token"), ["dial", "{where}"], 1,
                 "the upgrade to {where} was refused with HTTP 401 (the token was not "
                 "accepted; --token sets it)",
                 id="token refused", marks=needs("ControlServer.bind", "ControlServer.serve")),
    pytest.param(lambda: control_server(TOKEN), ["dial", "{where}", "--token", "wrong"], 1,
                 "the upgrade to {where} was refused with HTTP 401 (the token was not "
                 "accepted; --token sets it)",
                 id="wrong --token", marks=needs("ControlServer.bind", "ControlServer.serve")),
    pytest.param(nothing_listening, ["dial", "{where}"], 1,
                 "nothing is listening at {where} (connection refused)", id="nothing listening"),
    pytest.param(unaccepting_socket, ["serve", "--port", "{where}"], 1,
                 "port {where} on 127.0.0.1 is in use", id="port in use"),
    pytest.param(no_scheme, ["dial", "{where}"], 2,
                 "the URL needs a ws:// scheme, e.g. ws://{where}/ (not {where})",
                 id="no scheme"),
    pytest.param(application(close_at_once), ["dial", "{where}"], 1,
                 "the application closed call#1's connection with close code 1000 before "
                 "the call ended", id="closed mid-call"),
    pytest.param(unaccepting_socket, ["dial", "ws://127.0.0.1:{where}/"], 1,
                 "ws://127.0.0.1:{where}/ took the connection but did not answer the upgrade "
                 "within 5.0s", id="upgrade unanswered"),
    pytest.param(application(hang_up_and_close), ["dial", "{where}"], 0, "",
                 id="closed as it hangs up"),
]


@pytest.mark.parametrize("meets,argv,code,message", SIMULATOR_ENDINGS)
async def test_simulator_says_in_one_line_why_a_run_cannot_go_on(meets, argv, code, message):
    async with meets() as where:
        args = [a.format(where=where) for a in argv] + ["--timeout", "120"]
        exit_code, out, err = await run_script("simulator", *args,
                                               stderr=asyncio.subprocess.PIPE)
    assert "Traceback" not in err, err
    expected = [f"simulator: {message.format(where=where)}"] if message else []
    assert err.splitlines() == expected, out + err
    assert exit_code == code, out + err


@pytest.mark.parametrize("port", ["70000", "-1", "x"])
async def test_simulator_refuses_a_port_out_of_range_as_a_usage_error(port):
    exit_code, out, err = await run_script("simulator", "serve", "--port", port,
                                           stderr=asyncio.subprocess.PIPE)
    assert "Traceback" not in err, err
    assert err.splitlines()[-1].startswith("simulator serve: error: argument --port: "), err
    assert exit_code == 2, out + err


# ---- the examples against the simulator ----

IVR_API = ("ControlClient.run", "ControlClient.on_call", "ControlClient.close",
           "ControlClient.__aenter__", "Call.answer_anchored", "Call.play_file", "Call.next_event",
           "Call.transfer", "Call.hangup", "Call.dial")


@needs(*IVR_API)
class TestIvr:
    @pytest.mark.parametrize("digits,outcome,verbs,output,end", [
        (["1"], "completed", ["answer", "play", "refer"], "transfer TransferCompleted: 200 OK",
         "ended (transferred)"),
        (["1"], "failed", ["answer", "play", "refer", "play", "hangup"],
         "transfer TransferFailed: 486 Busy Here", "ended (transfer failed)"),
        (["7", "9"], "completed", ["answer", "play", "play", "play", "hangup"],
         "pressed 9", "ended (caller left)"),
        (["0"], "completed", ["answer", "play", "dial"], "ringing 2 operator phones",
         "ended (peer hung up)"),
    ], ids=["transfer completed", "transfer failed", "wrong key then hang up", "operator dial"])
    async def test_one_call_flow(self, endpoint_for, digits, outcome, verbs, output, end):
        endpoint = await endpoint_for(CallerScript(digits=digits, transfer_outcome=outcome,
                                                   step=0.01))
        code, out = await run_example("ivr.py", "--url", endpoint.url, "--calls", "1")
        assert code == 0, out
        assert output in out and "ivr: done" in out, out
        sent = [f.verb for f in endpoint.commands() if f.verb not in ("hello", "resync")]
        assert sent == verbs, out
        assert endpoint.server.log[-1].endswith(end), endpoint.server.log
        if "dial" in verbs:
            dial = endpoint.commands("dial")[0].args
            assert (dial["strategy"], dial["on_answer"], len(dial["targets"])) == (
                "parallel", "bridge", 2)

    async def test_serves_calls_one_after_another_on_one_connection(self, endpoint_for):
        endpoint = await endpoint_for(CallerScript(digits=["9"], step=0.01), calls=2)
        code, out = await run_example("ivr.py", "--url", endpoint.url, "--calls", "2")
        assert code == 0, out
        hung_up = {f.target["channel"] for f in endpoint.commands("hangup")}
        assert len(hung_up) == 2 and len(endpoint.connections) == 1, out


@needs(*IVR_API)
async def test_demo_plays_its_call_through_and_says_what_happened():
    code, out = await run_example("demo.py", timeout=90)
    assert code == 0, out
    summary = out[out.index("demo: what happened on the call:"):]
    for step in ("answered", "caller pressed 7", "caller pressed 1", "transfer failed",
                 "ended (transfer failed)"):
        assert step in summary, out
    assert out.rstrip().endswith("demo: ok"), out


PER_CALL_API = ("ControlServer.bind", "ControlServer.serve", "ControlServer.on_call",
                "ControlServer.__aenter__", "Call.answer_anchored", "Call.reject", "Call.set_var",
                "Call.record_start", "Call.record_stop", "Call.play_file", "Call.next_event",
                "Call.hangup")


@needs(*PER_CALL_API)
class TestPerCallServer:
    @pytest.mark.parametrize("headers,verbs,end", [
        ({"From": "<sip:ada@carrier.example>"},
         ["answer", "set_var", "record_start", "play", "record_stop", "hangup"], "ended (normal)"),
        ({"From": "<sip:spam@carrier.example>", "X-Blocked": "yes"}, ["reject"],
         "ended (blocked)"),
    ], ids=["greeted", "blocked"])
    async def test_one_dialled_call(self, headers, verbs, end):
        child = await asyncio.create_subprocess_exec(
            sys.executable, str(ROOT / "examples" / "per_call_server.py"),
            "--bind", "127.0.0.1:0", "--calls", "1", "--token", TOKEN,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        try:
            first = (await asyncio.wait_for(child.stdout.readline(), EXAMPLE_TIMEOUT)).decode()
            assert first.startswith("listening on 127.0.0.1:"), first
            address = first.split()[-1]
            server = CallServer("demo", CallerScript(headers=headers, step=0.01))
            calls = await asyncio.wait_for(dial_calls(server, f"ws://{address}/", token=TOKEN,
                                              call_timeout=WAIT, printer=quiet),
                                   EXAMPLE_TIMEOUT)
            out, _ = await asyncio.wait_for(child.communicate(), EXAMPLE_TIMEOUT)
        finally:
            if child.returncode is None:
                child.kill()
                await child.wait()
        assert child.returncode == 0, out.decode()
        assert [f.verb for f in calls[0].commands()] == verbs
        assert server.log[-1].endswith(end), server.log


ORIGINATE_API = ("ControlClient.originate", "ControlClient.run", "ControlClient.on_call",
                 "ControlClient.close", "Call.bridge", "Call.next_event", "Call.reject")


@needs(*ORIGINATE_API)
async def test_originate_and_bridge(endpoint_for):
    endpoint = await endpoint_for(calls=0)
    code, out = await run_example("originate_bridge.py", "--url", endpoint.url)
    assert code == 0, out
    originated = [f.args for f in endpoint.commands("originate")]
    assert [(a["channel"], a["to"]) for a in originated] == [
        ("agent", "sip:agent-7@pbx.example"), ("customer", "sip:+4930555123@carrier.example")]
    assert originated[1]["headers"] == {"X-Campaign": "callback"}
    bridge = endpoint.commands("bridge")[0]
    assert (bridge.target, bridge.args) == ({"channel": "agent"},
                                            {"on_peer_hangup": "hangup", "with": "customer"})
    assert "dialer: agent and customer bridged" in out and "dialer: done" in out, out
    assert sorted(line for line in endpoint.server.log if "ended" in line) == [
        "agent: ended (peer hung up)", "customer: ended (normal)"]
    # The customer hung up; the agent's leg went down with it.
    ends = sorted(line for line in out.splitlines() if line.startswith("dialer: ")
                  and ("hung up" in line or "ended" in line))
    assert ends == ["dialer: agent's leg ended with the customer's (peer hung up)",
                    "dialer: customer hung up (normal)"], out
