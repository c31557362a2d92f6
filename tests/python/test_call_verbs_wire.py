"""The Call methods of transfer, bridge and route, media, streams,
recordings and dial on a dial-out call against the scripted peer: the exact
command frames on the wire (argument keys in ascending order, left-out and
None arguments absent, empty texts kept) and what the replies become."""

import pytest

import tavrin_control
from tavrin_control import ControlError

from client_support import CallCatcher, bounded, call_command_text, call_from, client_for, running
from peer import Answer


@pytest.fixture
async def dialout_call(control_peer):
    """(peer, call): a running client with one call from a StasisStart."""
    catcher = CallCatcher()
    client = client_for(control_peer, reply_timeout_ms=2000)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        call = await call_from(control_peer, catcher, "ch-1")
        yield control_peer, call


# (method call, verb, args as written on the wire)
WIRE_CASES = [
    # transfer
    (lambda c: c.refer("sip:b@x"), "refer", '{"to":"sip:b@x"}'),
    (lambda c: c.transfer(to=""), "refer", '{"to":""}'),
    (lambda c: c.accept_refer(), "accept_refer", "{}"),
    (lambda c: c.accept_refer(None, None, None, None, privacy=None, headers={}, timeout=None), "accept_refer", "{}"),
    (lambda c: c.accept_refer(mode="controller", timeout=0), "accept_refer", '{"mode":"controller","timeout":0}'),
    (lambda c: c.accept_refer(aor="sip:a@x", from_uri="sip:f@x", headers={"X-B": "2", "X-A": "1"}),
     "accept_refer", '{"from":"sip:f@x","headers":{"X-A":"1","X-B":"2"},"target":{"aor":"sip:a@x"}}'),
    (lambda c: c.reject_refer(603), "reject_refer", '{"code":603}'),
    (lambda c: c.complete_refer(200, ""), "complete_refer", '{"code":200,"reason":""}'),
    # bridge and route
    (lambda c: c.bridge("ch-2", None), "bridge", '{"with":"ch-2"}'),
    (lambda c: c.bridge(with_channel="ch-2", on_peer_hangup="hold"), "bridge", '{"on_peer_hangup":"hold","with":"ch-2"}'),
    (lambda c: c.unbridge(), "unbridge", "{}"),
    (lambda c: c.replace_peer("sip:t", None, False, timeout=0, privacy="restricted"), "replace_peer",
     '{"privacy":"restricted","replace_a_leg":false,"target":"sip:t","timeout":0}'),
    (lambda c: c.replace_peer(aor="sip:a", headers={}), "replace_peer", '{"target":{"aor":"sip:a"}}'),
    (lambda c: c.route(["sip:a", {"uri": "sip:b", "timeout": 0, "headers": {}}], headers={}), "route",
     '{"strategy":"sequential","targets":["sip:a",{"timeout":0,"uri":"sip:b"}]}'),
    (lambda c: c.route([{"uri": "sip:a", "reroute_after_progress": True}], "", headers={"X-B": "1", "X-A": "2"}),
     "route", '{"headers":{"X-A":"2","X-B":"1"},"strategy":"","targets":[{"reroute_after_progress":true,"uri":"sip:a"}]}'),
    # media
    (lambda c: c.play("a.wav", None, None, 0), "play", '{"file":"a.wav","repeat":0}'),
    (lambda c: c.play(blob=b"\x00\x01\x02", repeat="Inf"), "play", '{"blob":"AAEC","repeat":"inf"}'),
    (lambda c: c.play(tone="ringback_eu", gain_decibels=-6), "play", '{"gain_decibels":-6,"tone":"ringback_eu"}'),
    (lambda c: c.play_file(""), "play", '{"file":""}'),
    (lambda c: c.stop(), "stop", "{}"),
    (lambda c: c.dtmf("12#", None, -10), "dtmf", '{"digits":"12#","volume_dbm0":-10}'),
    (lambda c: c.hold(), "hold", "{}"),
    (lambda c: c.unhold(), "unhold", "{}"),
    # streams and recordings
    (lambda c: c.stream_start("ws://x"), "stream_start", '{"mode":"tee","ws_uri":"ws://x"}'),
    (lambda c: c.stream_start("ws://x", "Both", 2, mode="BRIDGE", sample_rate=8000, profile=""), "stream_start",
     '{"channels":2,"direction":"both","mode":"bridge","profile":"","sample_rate":8000,"ws_uri":"ws://x"}'),
    (lambda c: c.stream_stop(), "stream_stop", '{"mode":"tee"}'),
    (lambda c: c.stream_stop(mode="Bridge"), "stream_stop", '{"mode":"bridge"}'),
    (lambda c: c.record_start(), "record_start", "{}"),
    (lambda c: c.record_start("EGRESS", "Stereo", 1000, 0, ""), "record_start",
     '{"channels":"stereo","direction":"egress","max_duration_ms":1000,"path":"","silence_ms":0}'),
    (lambda c: c.record_stop(), "record_stop", "{}"),
    (lambda c: c.record_stop(""), "record_stop", '{"recording_id":""}'),
    # dial
    (lambda c: c.dial([]), "dial", '{"targets":[]}'),
    (lambda c: c.dial([{"uri": "sip:a", "headers": {}}, {"aor": "sip:r", "to": "sip:t"}], "Parallel", 30,
                      headers={}, on_answer="bridge", ringback=True),
     "dial", '{"on_answer":"bridge","ringback":true,"strategy":"parallel",'
             '"targets":["sip:a",{"aor":"sip:r","to":"sip:t"}],"timeout":30}'),
    (lambda c: c.dial([{"uri": "sip:a", "next_hop": "nh", "headers": {"B": "1", "A": "2"}}], from_uri="sip:f",
                      privacy="allowed", headers={"X": "y"}),
     "dial", '{"from":"sip:f","headers":{"X":"y"},"privacy":"allowed",'
             '"targets":[{"headers":{"A":"2","B":"1"},"next_hop":"nh","uri":"sip:a"}]}'),
]


@pytest.mark.parametrize("invoke, verb, args", WIRE_CASES,
                         ids=[f"{i}-{case[1]}" for i, case in enumerate(WIRE_CASES)])
async def test_exact_command_frames(dialout_call, invoke, verb, args):
    peer, call = dialout_call
    await bounded(invoke(call))
    frame = await peer.next_command(verb)
    assert frame.text == call_command_text("c-2", verb, None).replace('"args":null', f'"args":{args}')
    await peer.no_command(within=0.1)


# (method call, verb, scripted answer, what the awaitable resolves to)
RESULT_CASES = [
    # reply results pass through as they came, keys sorted
    (lambda c: c.bridge("ch-2"), "bridge", Answer.ok({"with": "ch-2", "state": "bridging"}),
     {"state": "bridging", "with": "ch-2"}),
    (lambda c: c.bridge("ch-2"), "bridge", Answer.ok(), None),
    (lambda c: c.unbridge(), "unbridge", Answer.ok([1, "x", None]), [1, "x", None]),
    (lambda c: c.replace_peer("sip:t"), "replace_peer", Answer.ok(2**64 - 1), 2**64 - 1),
    (lambda c: c.route(["sip:a"]), "route", Answer.ok({"b": 1, "a": {"d": 2, "c": 3}}), {"a": {"c": 3, "d": 2}, "b": 1}),
    # record_start: channel and recording id, with their fallbacks
    (lambda c: c.record_start(), "record_start", Answer.ok({"recording_id": "r-1", "extra": 1}),
     {"channel": "ch-1", "recording_id": "r-1"}),
    (lambda c: c.record_start(), "record_start", Answer.ok({"channel": "ch-9", "recording_id": 5}),
     {"channel": "ch-9", "recording_id": None}),
    (lambda c: c.record_start(), "record_start", Answer.ok({"channel": 7}), {"channel": "ch-1", "recording_id": None}),
    (lambda c: c.record_start(), "record_start", Answer.ok(), {"channel": "ch-1", "recording_id": None}),
    # dial: the connecting form, and the bridging one with its branches
    (lambda c: c.dial([]), "dial", Answer.ok({"targets": 2, "strategy": "parallel", "timeout": 4294967296}),
     {"channel": "ch-1", "strategy": "parallel", "targets": 2, "timeout": None}),
    (lambda c: c.dial([]), "dial", Answer.ok(), {"channel": "ch-1", "strategy": None, "targets": None, "timeout": None}),
    (lambda c: c.dial([{"aor": "sip:r"}], on_answer="bridge"), "dial",
     Answer.ok({"on_answer": "bridge", "group_id": "g", "total_timeout": 30, "ringback": "eu",
                "branches": [{"leg_id": "l1", "target": "sip:p", "leg_sip_call_id": "s1"}, 5], "channel": "ch-3"}),
     {"branches": [{"leg_id": "l1", "leg_sip_call_id": "s1", "target": "sip:p"}], "channel": "ch-3", "group_id": "g",
      "on_answer": "bridge", "ringback": "eu", "strategy": None, "targets": None, "timeout": None,
      "total_timeout": 30}),
    # verbs without a result discard whatever the reply carries
    (lambda c: c.stream_start("ws://x"), "stream_start", Answer.ok({"ignored": True}), ()),
    (lambda c: c.record_stop("r"), "record_stop", Answer.ok(None), ()),
    (lambda c: c.accept_refer(), "accept_refer", Answer.ok([1]), ()),
]


@pytest.mark.parametrize("invoke, verb, answer, expected", RESULT_CASES,
                         ids=[f"{i}-{case[1]}" for i, case in enumerate(RESULT_CASES)])
async def test_replies_become_their_values(dialout_call, invoke, verb, answer, expected):
    peer, call = dialout_call
    peer.answer(verb, answer)
    value = await bounded(invoke(call))
    assert value == expected
    if isinstance(expected, dict):
        assert list(value) == list(expected)


@pytest.mark.parametrize("invoke, verb", [
    (lambda c: c.replace_peer("sip:t"), "replace_peer"),
    (lambda c: c.dial([]), "dial"),
    (lambda c: c.record_start(), "record_start"),
    (lambda c: c.hold(), "hold"),
])
async def test_refusals_raise_control_error_with_the_code(dialout_call, invoke, verb):
    peer, call = dialout_call
    peer.answer(verb, Answer.refuse("invalid_state", "not answered"))
    with pytest.raises(ControlError) as raised:
        await bounded(invoke(call))
    assert (str(raised.value), raised.value.code) == ("control command rejected (InvalidState): not answered",
                                                      "invalid_state")


def test_the_class_lists_its_methods_in_order():
    expected = ("answer answer_with answer_anchored ring progress reject hangup drop cancel_dial refer transfer "
                "accept_refer reject_refer complete_refer bridge unbridge replace_peer route set_header get_header "
                "remove_header set_var get_var play play_file stop dtmf hold unhold stream_start stream_stop command "
                "next_event dial record_start record_stop").split()
    methods = [name for name, value in vars(tavrin_control.Call).items()
               if not name.startswith("__") and callable(value)]
    assert methods == expected
