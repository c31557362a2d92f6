"""Call methods of the transfer verbs and of bridge, unbridge and route: the
argument objects they send, their checks with exact texts and order, and
what their awaitables resolve to. Every text here compares exactly."""

import pytest

from verb_probe import make_call, refused, send, sent_args, vp

PRIVACY_CAPITAL = 'accept_refer privacy must be "allowed" or "restricted", not "Allowed"'
NOT_BOTH = "accept_refer takes a target URI or aor=, not both"
DIALS_NO_LEG = 'accept_refer mode "controller" dials no leg: it takes timeout only'
TIMEOUT_APPLIES = 'accept_refer timeout applies to mode "controller"'
HEADERS = "headers must be a dict of str -> str"


@pytest.mark.parametrize(
    "method, args, kwargs, verb, expected",
    [
        ("refer", ("sip:b@x",), {}, "refer", {"to": "sip:b@x"}),
        ("refer", ("",), {}, "refer", {"to": ""}),
        ("transfer", (), {"to": "sip:b@x"}, "refer", {"to": "sip:b@x"}),
        ("accept_refer", (), {}, "accept_refer", {}),
        ("accept_refer", (), {"mode": "controller"}, "accept_refer", {"mode": "controller"}),
        ("accept_refer", (), {"mode": "controller", "timeout": 30}, "accept_refer", {"mode": "controller", "timeout": 30}),
        ("accept_refer", (), {"mode": "controller", "timeout": 0}, "accept_refer", {"mode": "controller", "timeout": 0}),
        # Another letter case is not the controller form: sent as written.
        ("accept_refer", (None, None, "Controller"), {}, "accept_refer", {"mode": "Controller"}),
        ("accept_refer", ("sip:t@x",), {}, "accept_refer", {"target": "sip:t@x"}),
        ("accept_refer", (), {"aor": "sip:a@x"}, "accept_refer", {"target": {"aor": "sip:a@x"}}),
        (
            "accept_refer",
            ("sip:t@x", "10.0.0.1", "transparent", "p1"),
            {"from_uri": "sip:f@x", "from_display": "F", "p_asserted_identity": "sip:p@x", "privacy": "allowed",
             "headers": {"X-B": "2", "x-b": "3"}, "number_policy": "np", "format": "e164"},
            "accept_refer",
            {"target": "sip:t@x", "next_hop": "10.0.0.1", "mode": "transparent", "profile": "p1", "from": "sip:f@x",
             "from_display": "F", "p_asserted_identity": "sip:p@x", "privacy": "allowed",
             "headers": {"X-B": "2", "x-b": "3"}, "number_policy": "np", "format": "e164"},
        ),
        ("accept_refer", (), {"privacy": "restricted", "headers": {}}, "accept_refer", {"privacy": "restricted"}),
        ("reject_refer", (603,), {}, "reject_refer", {"code": 603}),
        ("reject_refer", (0, "busy here"), {}, "reject_refer", {"code": 0, "reason": "busy here"}),
        ("complete_refer", (200, ""), {}, "complete_refer", {"code": 200, "reason": ""}),
        ("bridge", ("c2",), {}, "bridge", {"with": "c2"}),
        ("bridge", (), {"with_channel": "c2", "on_peer_hangup": "hold"}, "bridge", {"with": "c2", "on_peer_hangup": "hold"}),
        ("bridge", ("c2", None), {}, "bridge", {"with": "c2"}),
        ("unbridge", (), {}, "unbridge", {}),
        ("unbridge", ("done",), {}, "unbridge", {"reason": "done"}),
        ("replace_peer", ("sip:t@x",), {}, "replace_peer", {"target": "sip:t@x"}),
        ("replace_peer", ("",), {}, "replace_peer", {"target": ""}),
        ("replace_peer", (), {"aor": "sip:a@x"}, "replace_peer", {"target": {"aor": "sip:a@x"}}),
        (
            "replace_peer",
            ("sip:t@x", "nh", False, "p", 0),
            {"privacy": "restricted", "number_policy": "n", "format": "plain"},
            "replace_peer",
            {"target": "sip:t@x", "next_hop": "nh", "replace_a_leg": False, "profile": "p", "timeout": 0,
             "privacy": "restricted", "number_policy": "n", "format": "plain"},
        ),
    ],
)
async def test_argument_objects(method, args, kwargs, verb, expected):
    call = make_call("c1")
    command, _ = await send(call, method, *args, **kwargs)
    assert command == {"module": "sip", "verb": verb, "target": {"channel": "c1"}, "args": expected}


class Str(str):
    pass


class Headers(dict):
    def items(self):  # never called: the dict itself is read
        raise AssertionError("items() called")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((["sip:a", ""],), {}, {"targets": ["sip:a", ""], "strategy": "sequential"}),
        (((),), {}, {"targets": [], "strategy": "sequential"}),
        ((("sip:a",), ""), {}, {"targets": ["sip:a"], "strategy": ""}),
        (([Str("sip:s")],), {"strategy": "Parallel"}, {"targets": ["sip:s"], "strategy": "Parallel"}),
        # A dict with only a uri, or with false / None / empty extras, is the bare uri.
        (([{"uri": "sip:a", "other": 1, "reroute_after_progress": None}],), {}, {"targets": ["sip:a"], "strategy": "sequential"}),
        (([{"uri": "sip:a", "reroute_after_progress": False, "headers": {}, "next_hop": None}],), {},
         {"targets": ["sip:a"], "strategy": "sequential"}),
        (([{"uri": "sip:a", "timeout": 0}],), {}, {"targets": [{"uri": "sip:a", "timeout": 0}], "strategy": "sequential"}),
        (([{"uri": "sip:a", "reroute_after_progress": True}],), {},
         {"targets": [{"uri": "sip:a", "reroute_after_progress": True}], "strategy": "sequential"}),
        (
            ([{"uri": "sip:a", "next_hop": "nh", "headers": Headers({"B": "1", "A": "2"})}, "sip:b"],),
            {"headers": {"X-Y": "z"}},
            {"targets": [{"uri": "sip:a", "next_hop": "nh", "headers": {"A": "2", "B": "1"}}, "sip:b"],
             "strategy": "sequential", "headers": {"X-Y": "z"}},
        ),
        ((["sip:a"],), {"headers": {}}, {"targets": ["sip:a"], "strategy": "sequential"}),
    ],
)
async def test_route_argument_objects(args, kwargs, expected):
    assert await sent_args(make_call(), "route", *args, **kwargs) == expected


EACH_TARGET = "each route target must be a URI str or a dict {uri, next_hop, headers, timeout}"
NEEDS_URI = "route target dict requires a string 'uri'"
REROUTE = "route target 'reroute_after_progress' must be a bool"


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        # accept_refer: controller form first, then the timeout rule, then target/aor, privacy, headers.
        ("accept_refer", (), {"mode": "controller", "headers": {}}, ValueError, DIALS_NO_LEG),
        ("accept_refer", ("",), {"mode": "controller"}, ValueError, DIALS_NO_LEG),
        ("accept_refer", (), {"mode": "controller", "format": "e164", "timeout": 5}, ValueError, DIALS_NO_LEG),
        ("accept_refer", (), {"timeout": 0}, ValueError, TIMEOUT_APPLIES),
        ("accept_refer", (None, None, "Controller"), {"timeout": 1}, ValueError, TIMEOUT_APPLIES),
        ("accept_refer", ("t",), {"aor": "a", "timeout": 1}, ValueError, TIMEOUT_APPLIES),
        ("accept_refer", ("t",), {"aor": "a", "privacy": "x"}, ValueError, NOT_BOTH),
        ("accept_refer", (), {"privacy": "Allowed", "headers": []}, ValueError, PRIVACY_CAPITAL),
        ("accept_refer", (), {"privacy": ""}, ValueError, 'accept_refer privacy must be "allowed" or "restricted", not ""'),
        ("accept_refer", (), {"privacy": "allowed\x1b"}, ValueError,
         'accept_refer privacy must be "allowed" or "restricted", not "allowed\\u{1b}"'),
        ("accept_refer", (), {"headers": [("A", "1")]}, ValueError, HEADERS),
        ("accept_refer", (), {"headers": "A: 1"}, ValueError, HEADERS),
        ("accept_refer", (), {"headers": {"A": 1}}, TypeError, None),
        ("accept_refer", (), {"headers": {1: "a"}}, TypeError, None),
        ("accept_refer", (), {"timeout": -1, "mode": "controller"}, OverflowError, None),
        ("accept_refer", (1,), {}, TypeError, None),
        # replace_peer
        ("replace_peer", (), {}, ValueError, "replace_peer requires a target URI or aor="),
        ("replace_peer", ("t",), {"aor": "a"}, ValueError, "replace_peer takes a target URI or aor=, not both"),
        ("replace_peer", ("t",), {"privacy": "Restricted"}, ValueError,
         'replace_peer privacy must be "allowed" or "restricted", not "Restricted"'),
        ("replace_peer", ("t", None, 1), {}, TypeError, None),
        ("replace_peer", ("t",), {"timeout": 2**32}, OverflowError, None),
        ("replace_peer", ("t",), {"privacy": "allowed", "headers": ()}, ValueError, HEADERS),
        # bridge, reject_refer, refer
        ("bridge", ("c2", "HOLD"), {}, ValueError, 'on_peer_hangup must be "hangup" or "hold", got "HOLD"'),
        ("bridge", ("c2", " hold"), {}, ValueError, 'on_peer_hangup must be "hangup" or "hold", got " hold"'),
        ("bridge", (None,), {}, TypeError, None),
        ("reject_refer", (70000,), {}, OverflowError, None),
        ("reject_refer", ("486",), {}, TypeError, None),
        ("complete_refer", (None,), {}, TypeError, None),
        ("refer", (), {}, TypeError, None),
        ("transfer", (None,), {}, TypeError, None),
        # route: targets in order, then headers
        ("route", ("sip:a",), {}, TypeError, None),
        ("route", (None,), {}, TypeError, None),
        ("route", (["sip:a"],), {"strategy": None}, TypeError, None),
        ("route", (["sip:a", 5],), {"headers": []}, ValueError, EACH_TARGET),
        ("route", ([{"next_hop": "x"}],), {}, ValueError, NEEDS_URI),
        ("route", ([{"uri": None}],), {}, TypeError, None),
        ("route", ([{"uri": "a", "next_hop": 1}],), {}, TypeError, None),
        ("route", ([{"uri": "a", "timeout": -1}],), {}, OverflowError, None),
        ("route", ([{"uri": "a", "timeout": "5"}],), {}, TypeError, None),
        ("route", ([{"uri": "a", "headers": [("A", "1")]}],), {}, ValueError, HEADERS),
        ("route", ([{"uri": "a", "reroute_after_progress": 1}],), {}, TypeError, REROUTE),
        ("route", (["sip:a"],), {"headers": {"A": None}}, TypeError, None),
        ("route", (["sip:a"],), {"headers": "x"}, ValueError, HEADERS),
    ],
)
def test_refusals(method, args, kwargs, error, message):
    refused(make_call(), method, args, kwargs, error, message)


def test_binding_errors_name_the_method_called():
    call = make_call()
    with pytest.raises(TypeError, match=r"^transfer\(\)"):
        call.transfer()
    with pytest.raises(TypeError, match=r"^refer\(\)"):
        call.refer(1)


def test_checks_raise_without_an_event_loop_while_passing_calls_need_one():
    call = make_call()
    refused(call, "replace_peer", (), {}, ValueError, "replace_peer requires a target URI or aor=")
    with pytest.raises(RuntimeError):
        call.replace_peer("sip:t@x")
    assert vp.sent(call) == []


@pytest.mark.parametrize(
    "method, args, result, value",
    [
        ("bridge", ("c2",), '{"state": "bridging", "channel": "c1", "with": "c2"}',
         {"channel": "c1", "state": "bridging", "with": "c2"}),
        ("unbridge", (), "null", None),
        ("route", (["sip:a"],), '{"targets": 1, "state": "routing"}', {"state": "routing", "targets": 1}),
        ("replace_peer", ("sip:t",), '{"target": "sip:t", "replacement": "r1", "channel": "c1"}',
         {"channel": "c1", "replacement": "r1", "target": "sip:t"}),
        ("refer", ("sip:t",), '{"ignored": true}', ()),
        ("accept_refer", (), '{"ignored": true}', ()),
        ("reject_refer", (486,), "null", ()),
        ("complete_refer", (200,), '{"x": 1}', ()),
    ],
)
async def test_results(method, args, result, value):
    call = make_call()
    vp.script(call, result)
    _, got = await send(call, method, *args)
    assert got == value
    if isinstance(value, dict):
        assert list(got) == sorted(got)


@pytest.mark.parametrize("method, args", [("bridge", ("c2",)), ("refer", ("sip:t",)), ("route", ([],))])
async def test_refusal_by_the_server_raises_control_error_with_code(method, args):
    call = make_call()
    vp.script(call, code="not_found", text="no such leg")
    with pytest.raises(vp.ControlError) as raised:
        await send(call, method, *args)
    assert raised.value.code == "not_found"


SIGNATURES = {
    "refer": "(self, /, to)",
    "transfer": "(self, /, to)",
    "accept_refer": "(self, /, target=None, next_hop=None, mode=None, profile=None, *, aor=None, from_uri=None, "
                    "from_display=None, p_asserted_identity=None, privacy=None, headers=None, timeout=None, "
                    "number_policy=None, format=None)",
    "reject_refer": "(self, /, code, reason=None)",
    "complete_refer": "(self, /, code, reason=None)",
    "bridge": "(self, /, with_channel, on_peer_hangup=None)",
    "unbridge": "(self, /, reason=None)",
    "replace_peer": "(self, /, target=None, next_hop=None, replace_a_leg=None, profile=None, timeout=None, *, "
                    "aor=None, from_uri=None, from_display=None, p_asserted_identity=None, privacy=None, "
                    "headers=None, number_policy=None, format=None)",
    "route": "(self, /, targets, strategy=Ellipsis, headers=None)",
    "play": "(self, /, file=None, db_id=None, blob=None, repeat=None, start_ms=None, duration_ms=None, "
            "to_tag=None, *, tone=None, url=None, gain_decibels=None)",
    "play_file": "(self, /, file)",
    "stop": "(self, /)",
    "dtmf": "(self, /, digits, duration_ms=None, volume_dbm0=None, pause_ms=None, to_tag=None)",
    "hold": "(self, /)",
    "unhold": "(self, /)",
    "stream_start": "(self, /, ws_uri, direction=None, channels=None, *, mode='tee', sample_rate=None, "
                    "profile=None)",
    "stream_stop": "(self, /, *, mode='tee')",
    "dial": "(self, /, targets, strategy=None, timeout=None, headers=None, profile=None, from_uri=None, "
            "from_display=None, p_asserted_identity=None, privacy=None, on_answer=None, ringback=None)",
    "record_start": "(self, /, direction=None, channels=None, max_duration_ms=None, silence_ms=None, path=None)",
    "record_stop": "(self, /, recording_id=None)",
}


def test_signatures_and_help_texts():
    import inspect

    Call = type(make_call())
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(Call, name))) == signature, name
    assert Call.refer.__doc__.startswith("Blind transfer: send the far party a REFER")
    assert Call.transfer.__doc__.startswith("Blind-transfer alias for refer")
    assert Call.hold.__doc__.startswith("Silence the call's media in both directions")
