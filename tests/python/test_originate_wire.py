"""ControlClient.originate against the scripted peer: its signature, the
exact command on the wire, the result dict, refusals, and the argument
errors that raise before the client connects."""

import asyncio
import gc
import inspect
import socket
import sys

import pytest

from tavrin_control import ControlClient, ControlError

from client_support import bounded, client_for, command_text
from peer import Answer

SIGNATURE = ("(self, /, channel, to=None, *, aor=None, strategy=None, total_timeout=None, media=False, "
             "profile=None, ws_uri=None, sdp=None, body=None, content_type=None, from_uri=None, "
             "from_display=None, to_display=None, next_hop=None, p_asserted_identity=None, privacy=None, "
             "headers=None, timeout=None, on_lost=None, vars=None, session_timer=None)")

EXACTLY_ONE = "originate needs exactly one of to= and aor="
WITH_AOR = "originate strategy and total_timeout go with aor=, not to"
ONE_PLAN = "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)"
NEEDS_PLAN = "originate needs a media plan: media=True (tavrin anchors the leg), sdp=... or body=..."
ANCHORED_ONLY = "originate profile and ws_uri go with media=True, where tavrin anchors the leg"
TIMER_DICT = 'session_timer must be a dict: {"expires", "min_se", "refresher"}'


def originate_text(id_, args):
    return command_text(id_, "originate", None).replace('"args":null', f'"args":{args}')


def test_signature_docstring_and_place_in_the_class():
    method = ControlClient.originate
    assert str(inspect.signature(method)) == SIGNATURE
    assert method.__doc__.startswith("Place a new outbound call under a channel id of your choosing.")
    for words in ("one media plan is needed", "aor= in place of to", '"expires", "min_se" and "refresher"'):
        assert words in method.__doc__
    names = [name for name in vars(ControlClient) if not name.startswith("__") or name in ("__aenter__", "__aexit__")]
    assert names.index("originate") == names.index("command") + 1


# (args, kwargs, args object as written on the wire)
WIRE_CASES = [
    (("o-1", "sip:b"), {"media": True}, '{"channel":"o-1","media":true,"to":"sip:b"}'),
    (("", ""), {"sdp": "", "headers": {}, "vars": {}, "session_timer": None, "privacy": None},
     '{"channel":"","sdp":"","to":""}'),
    (("o-1",), {"to": "sip:b", "body": "v=0"}, '{"body":"v=0","channel":"o-1","content_type":"application/sdp","to":"sip:b"}'),
    (("o-1",), {"aor": "sip:r", "media": True, "profile": "p", "ws_uri": "ws://w", "strategy": "Sequential",
                "total_timeout": 2**64 - 1},
     '{"aor":"sip:r","channel":"o-1","media":true,"profile":"p","strategy":"sequential",'
     '"total_timeout":18446744073709551615,"ws_uri":"ws://w"}'),
    (("o-1", "sip:b"), {"body": "x", "content_type": "text/plain", "session_timer": {}},
     '{"body":"x","channel":"o-1","content_type":"text/plain","session_timer":{},"to":"sip:b"}'),
    (("o-1", "sip:b"),
     {"media": True, "from_uri": "sip:f", "from_display": "F", "to_display": "T", "next_hop": "nh",
      "p_asserted_identity": "sip:p", "privacy": "restricted", "headers": {"X-B": "1", "X-A": "2"}, "timeout": 0,
      "on_lost": "hangup", "vars": {"v": "1"}, "session_timer": {"refresher": "B2BUA", "expires": 90, "min_se": 0}},
     '{"channel":"o-1","from":"sip:f","from_display":"F","headers":{"X-A":"2","X-B":"1"},"media":true,'
     '"next_hop":"nh","on_lost":"hangup","p_asserted_identity":"sip:p","privacy":"restricted",'
     '"session_timer":{"expires":90,"min_se":0,"refresher":"b2bua"},"timeout":0,"to":"sip:b","to_display":"T",'
     '"vars":{"v":"1"}}'),
]


@pytest.mark.parametrize("args, kwargs, wire", WIRE_CASES, ids=range(len(WIRE_CASES)))
async def test_connects_then_sends_one_exact_command(control_peer, args, kwargs, wire):
    client = client_for(control_peer)
    try:
        await bounded(client.originate(*args, **kwargs))
        assert (await control_peer.next_command()).verb == "hello"
        frame = await control_peer.next_command()
        assert frame.text == originate_text("c-2", wire)
        await control_peer.no_command(within=0.1)
    finally:
        client.close()


# (kwargs, scripted answer, the dict the awaitable resolves to)
RESULT_CASES = [
    ({"to": "sip:b"}, Answer.ok({"channel": "o-9", "call_id": "k", "sip_call_id": "s", "extra": 1}),
     {"call_id": "k", "channel": "o-9", "sip_call_id": "s"}),
    ({"to": "sip:b"}, Answer.ok({"channel": 5, "call_id": 1}), {"call_id": None, "channel": "o-1", "sip_call_id": None}),
    ({"to": "sip:b"}, Answer.ok(), {"call_id": None, "channel": "o-1", "sip_call_id": None}),
    # strategy and total_timeout come from the reply only; 64-bit total_timeout
    ({"aor": "sip:r", "strategy": "parallel", "total_timeout": 9},
     Answer.ok({"group_id": "g", "total_timeout": 2**40, "branches": [{"leg_id": "l", "target": "sip:p"}, 1]}),
     {"aor": None, "branches": [{"leg_id": "l", "leg_sip_call_id": "", "target": "sip:p"}], "channel": "o-1",
      "group_id": "g", "strategy": None, "total_timeout": 2**40}),
    ({"aor": "sip:r"}, Answer.ok({"aor": "sip:r", "strategy": "Parallel", "total_timeout": -1, "branches": {}}),
     {"aor": "sip:r", "branches": [], "channel": "o-1", "group_id": None, "strategy": "Parallel",
      "total_timeout": None}),
    ({"aor": "sip:r"}, Answer.ok(["not", "an", "object"]),
     {"aor": None, "branches": [], "channel": "o-1", "group_id": None, "strategy": None, "total_timeout": None}),
]


@pytest.mark.parametrize("kwargs, answer, expected", RESULT_CASES, ids=range(len(RESULT_CASES)))
async def test_result_dicts(control_peer, kwargs, answer, expected):
    control_peer.answer("originate", answer)
    client = client_for(control_peer)
    try:
        result = await bounded(client.originate("o-1", media=True, **kwargs))
        assert result == expected
        assert list(result) == list(expected)
    finally:
        client.close()


async def test_originates_in_flight_at_once_connect_once_and_get_their_own_replies(control_peer):
    def by_channel(command):
        channel = command.args["channel"]
        return Answer.ok({"call_id": channel}, delay={"a": 0.3, "b": 0.0, "c": 0.15}[channel])

    control_peer.always("originate", by_channel)
    client = client_for(control_peer)
    try:
        results = await bounded(asyncio.gather(*(client.originate(ch, "sip:x", media=True) for ch in "abc")))
        assert [r["call_id"] for r in results] == ["a", "b", "c"]
        assert len(control_peer.connections) == 1
        assert len(control_peer.commands("hello")) == 1
    finally:
        client.close()


async def test_refusal_timeout_and_closed_client(control_peer):
    control_peer.answer("originate", Answer.refuse("originate_denied", "no"), Answer.silence())
    client = client_for(control_peer, reply_timeout_ms=250)
    with pytest.raises(ControlError) as refused:
        await bounded(client.originate("o-1", "sip:b", body="x"))
    assert (str(refused.value), refused.value.code) == ("control command rejected (OriginateDenied): no",
                                                        "originate_denied")
    with pytest.raises(ControlError) as timed_out:
        await bounded(client.originate("o-2", "sip:b", body="x"))
    assert (str(timed_out.value), timed_out.value.code) == ("timed out awaiting a reply after 250ms", None)
    assert len(control_peer.commands("originate")) == 2  # not retried
    client.close()
    with pytest.raises(ControlError) as closed:
        await bounded(client.originate("o-3", "sip:b", body="x"))
    assert (str(closed.value), closed.value.code) == ("control connection is closed", None)


async def test_failed_connect_sends_nothing(control_peer):
    client = client_for(control_peer, token="wrong")
    with pytest.raises(ControlError, match=r"^unauthorized: the control token was rejected \(HTTP 401\)$"):
        await bounded(client.originate("o-1", "sip:b", media=True))
    assert control_peer.commands() == []


# (args, kwargs, exception, message); None: the binding's own text
ARGUMENT_ERRORS = [
    (("o",), {"media": True}, ValueError, EXACTLY_ONE),
    (("o", "b"), {"aor": "r"}, ValueError, EXACTLY_ONE),
    (("o", "b"), {"media": True, "total_timeout": 0}, ValueError, WITH_AOR),
    (("o",), {"aor": "r", "media": True, "strategy": "Ring\tAll"}, ValueError,
     'originate strategy must be "parallel" or "sequential", not "Ring\\tAll"'),
    (("o", "b"), {"media": True, "content_type": "x"}, ValueError, ONE_PLAN),
    (("o", "b"), {"sdp": "x", "body": "y"}, ValueError, ONE_PLAN),
    (("o", "b"), {"content_type": "y"}, ValueError, NEEDS_PLAN),
    (("o", "b"), {"sdp": "x", "profile": "p"}, ValueError, ANCHORED_ONLY),
    (("o", "b"), {"media": True, "privacy": "Allowed"}, ValueError,
     'originate privacy must be "allowed" or "restricted", not "Allowed"'),
    (("o", "b"), {"media": True, "headers": [("A", "1")]}, ValueError, "headers must be a dict of str -> str"),
    (("o", "b"), {"media": True, "vars": "x"}, ValueError, "vars must be a dict of str -> str"),
    (("o", "b"), {"media": True, "session_timer": []}, TypeError, TIMER_DICT),
    (("o", "b"), {"media": True, "session_timer": {"Expires": 1}}, ValueError,
     'session_timer takes expires, min_se and refresher, not "Expires"'),
    (("o", "b"), {"media": True, "session_timer": {"refresher": "UAS "}}, ValueError,
     'session_timer refresher must be "uac", "uas" or "b2bua", not "UAS "'),
    (("o", "b"), {"media": True, "session_timer": {"expires": None}}, TypeError, None),
    (("o", "b"), {"media": True, "session_timer": {"min_se": 2**32}}, OverflowError, None),
    # conversions, in the order of the signature, come before every check
    ((None,), {}, TypeError, None),
    (("o",), {"media": 1}, TypeError, None),
    (("o",), {"media": None, "total_timeout": -1}, OverflowError, None),
    (("o",), {"media": None, "total_timeout": 1}, TypeError, None),
    (("o",), {"timeout": -1, "aor": "r", "to": "b"}, OverflowError, None),
    (("o", "b", "c"), {}, TypeError, None),
    (("o",), {"unknown": 1}, TypeError, None),
    # which check wins when two arguments are bad
    (("o", "b"), {"aor": "r", "sdp": "x", "body": "y"}, ValueError, EXACTLY_ONE),
    (("o", "b"), {"strategy": "x"}, ValueError, WITH_AOR),
    (("o", "b"), {"privacy": "x"}, ValueError, NEEDS_PLAN),
    (("o", "b"), {"media": True, "privacy": "x", "headers": []}, ValueError,
     'originate privacy must be "allowed" or "restricted", not "x"'),
    (("o", "b"), {"media": True, "headers": [], "vars": []}, ValueError, "headers must be a dict of str -> str"),
    (("o", "b"), {"media": True, "vars": [], "session_timer": []}, ValueError, "vars must be a dict of str -> str"),
]


async def test_argument_errors_raise_at_the_call_before_any_connection(control_peer):
    client = client_for(control_peer)
    try:
        for args, kwargs, error, message in ARGUMENT_ERRORS:
            with pytest.raises(error) as raised:
                client.originate(*args, **kwargs)
            if message is not None:
                assert str(raised.value) == message, (args, kwargs)
        await asyncio.sleep(0.2)
        assert control_peer.requests.items == []
    finally:
        client.close()


def test_checks_run_before_the_running_loop_is_needed():
    client = ControlClient("a", "t")
    with pytest.raises(ValueError, match="^originate needs exactly one of to= and aor=$"):
        client.originate("o")
    with pytest.raises(RuntimeError):
        client.originate("o", "sip:b", media=True)


# ---- references (debug interpreter only) ----

def forget_records(peer):
    """Drops what the peer recorded (frames, requests), which are its own
    references, not the module's."""
    peer.inbox.items.clear()
    peer.requests.items.clear()
    for connection in peer.connections:
        connection.inbox.items.clear()
        connection.sent.clear()


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_originate_does_not_grow_the_total_refcount(control_peer):
    control_peer.always("originate", lambda command: (
        Answer.refuse("originate_denied", "no") if command.args["channel"] == "x"
        else Answer.ok({"channel": "o", "group_id": "g", "branches": [{"leg_id": "l"}]})))
    client = client_for(control_peer)
    unreachable = ControlClient("a", "t", url=f"ws://127.0.0.1:{unused_port()}/control/ws")

    async def round_of_calls():
        for i in range(100):
            await client.originate("o", "sip:b", media=True, headers={"A": "1"}, session_timer={"expires": 90})
            await client.originate("o", aor="sip:r", body="b", strategy="parallel", vars={"v": str(i)})
            with pytest.raises(ControlError):
                await client.originate("x", "sip:b", sdp="v=0")
            with pytest.raises(ControlError):
                await unreachable.originate("o", "sip:b", media=True)
            with pytest.raises(ValueError):
                client.originate("o", "sip:b", media=True, session_timer={"x": 1})
            with pytest.raises(TypeError):
                client.originate("o", "sip:b", media=True, session_timer=[1])
            with pytest.raises(ValueError):
                client.originate("o", "sip:b", aor="sip:r", media=True)
        await asyncio.sleep(0.05)
        await client.command("flush")  # flushes references queued by worker threads
        forget_records(control_peer)

    try:
        await round_of_calls()
        gc.collect()
        before = sys.gettotalrefcount()
        await round_of_calls()
        gc.collect()
        after = sys.gettotalrefcount()
        # Each kind of call runs 100 times: a leak of one reference in any of
        # them shows as 100 or more.
        assert after - before < 60, (before, after)
    finally:
        client.close()
