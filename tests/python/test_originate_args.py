"""ControlClient.originate's checks and packing, through the probe's
originate_args (the same binding and checks, returning the command's
argument object): the exact objects, every message with its check order."""

import asyncio

import pytest

from verb_probe import vp

EXACTLY_ONE = "originate needs exactly one of to= and aor="
WITH_AOR = "originate strategy and total_timeout go with aor=, not to"
ONE_PLAN = "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)"
NEEDS_PLAN = "originate needs a media plan: media=True (tavrin anchors the leg), sdp=... or body=..."
ANCHORED_ONLY = "originate profile and ws_uri go with media=True, where tavrin anchors the leg"
TIMER_DICT = 'session_timer must be a dict: {"expires", "min_se", "refresher"}'


class Timer(dict):
    def items(self):  # never called: the dict itself is read
        raise AssertionError("items() called")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("ch", "sip:b"), {"media": True}, {"channel": "ch", "to": "sip:b", "media": True}),
        (("", ""), {"sdp": ""}, {"channel": "", "to": "", "sdp": ""}),
        (("ch",), {"to": "sip:b", "body": "v=0"}, {"channel": "ch", "to": "sip:b", "body": "v=0", "content_type": "application/sdp"}),
        (("ch", "sip:b"), {"body": "x", "content_type": "text/plain"},
         {"channel": "ch", "to": "sip:b", "body": "x", "content_type": "text/plain"}),
        (("ch", "sip:b"), {"media": True, "profile": "p", "ws_uri": "ws://w"},
         {"channel": "ch", "to": "sip:b", "media": True, "profile": "p", "ws_uri": "ws://w"}),
        (("ch",), {"aor": "sip:r", "media": True, "strategy": "Sequential", "total_timeout": 0},
         {"channel": "ch", "aor": "sip:r", "media": True, "strategy": "sequential", "total_timeout": 0}),
        (("ch",), {"aor": "sip:r", "media": True, "total_timeout": 2**64 - 1},
         {"channel": "ch", "aor": "sip:r", "media": True, "total_timeout": 2**64 - 1}),
        (
            ("ch", "sip:b"),
            {"media": True, "from_uri": "sip:f", "from_display": "F", "to_display": "T", "next_hop": "nh",
             "p_asserted_identity": "sip:p", "privacy": "allowed", "headers": {"X-A": "1"}, "timeout": 20,
             "on_lost": "hangup", "vars": {"v": "1"}},
            {"channel": "ch", "to": "sip:b", "media": True, "from": "sip:f", "from_display": "F", "to_display": "T",
             "next_hop": "nh", "p_asserted_identity": "sip:p", "privacy": "allowed", "headers": {"X-A": "1"},
             "timeout": 20, "on_lost": "hangup", "vars": {"v": "1"}},
        ),
        (("ch", "sip:b"), {"media": True, "vars": {}, "headers": {}, "session_timer": None},
         {"channel": "ch", "to": "sip:b", "media": True}),
        (("ch", "sip:b"), {"media": True, "session_timer": {}},
         {"channel": "ch", "to": "sip:b", "media": True, "session_timer": {}}),
        (("ch", "sip:b"), {"media": True, "session_timer": Timer(refresher="UAS", expires=1800, min_se=0)},
         {"channel": "ch", "to": "sip:b", "media": True,
          "session_timer": {"refresher": "uas", "expires": 1800, "min_se": 0}}),
    ],
)
def test_argument_objects(args, kwargs, expected):
    assert vp.originate_args(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("ch",), {"media": True}, ValueError, EXACTLY_ONE),
        (("ch", "b"), {"aor": "r"}, ValueError, EXACTLY_ONE),
        (("ch", None), {"sdp": "x", "body": "y"}, ValueError, EXACTLY_ONE),  # before the media plan
        (("ch", "b"), {"media": True, "total_timeout": 0}, ValueError, WITH_AOR),
        (("ch", "b"), {"media": True, "strategy": "nonsense"}, ValueError, WITH_AOR),
        (("ch",), {"aor": "r", "strategy": "ring-all", "media": True}, ValueError,
         'originate strategy must be "parallel" or "sequential", not "ring-all"'),
        (("ch", "b"), {"media": True, "content_type": "x"}, ValueError, ONE_PLAN),
        (("ch", "b"), {"media": True, "sdp": "x"}, ValueError, ONE_PLAN),
        (("ch", "b"), {"sdp": "x", "body": "y"}, ValueError, ONE_PLAN),
        (("ch", "b"), {"sdp": "x", "content_type": "y"}, ValueError, ONE_PLAN),
        (("ch", "b"), {"content_type": "y"}, ValueError, NEEDS_PLAN),
        (("ch", "b"), {}, ValueError, NEEDS_PLAN),
        (("ch", "b"), {"sdp": "x", "profile": "p"}, ValueError, ANCHORED_ONLY),
        (("ch", "b"), {"body": "x", "ws_uri": ""}, ValueError, ANCHORED_ONLY),
        # order: media plan, privacy, headers, vars, session timer
        (("ch", "b"), {"privacy": "x"}, ValueError, NEEDS_PLAN),
        (("ch", "b"), {"media": True, "privacy": "Allowed", "headers": []}, ValueError,
         'originate privacy must be "allowed" or "restricted", not "Allowed"'),
        (("ch", "b"), {"media": True, "headers": [("A", "1")], "vars": []}, ValueError,
         "headers must be a dict of str -> str"),
        (("ch", "b"), {"media": True, "vars": "x", "session_timer": []}, ValueError, "vars must be a dict of str -> str"),
        (("ch", "b"), {"media": True, "vars": {"a": 1}}, TypeError, None),
        (("ch", "b"), {"media": True, "session_timer": []}, TypeError, TIMER_DICT),
        (("ch", "b"), {"media": True, "session_timer": {"Expires": 1}}, ValueError,
         'session_timer takes expires, min_se and refresher, not "Expires"'),
        (("ch", "b"), {"media": True, "session_timer": {"refresher": "UAS ", "x": 1}}, ValueError,
         'session_timer refresher must be "uac", "uas" or "b2bua", not "UAS "'),
        (("ch", "b"), {"media": True, "session_timer": {"x": 1, "refresher": "bad"}}, ValueError,
         'session_timer takes expires, min_se and refresher, not "x"'),
        (("ch", "b"), {"media": True, "session_timer": {"expires": None}}, TypeError, None),
        (("ch", "b"), {"media": True, "session_timer": {"min_se": 2**32}}, OverflowError, None),
        (("ch", "b"), {"media": True, "session_timer": {"refresher": 1}}, TypeError, None),
        (("ch", "b"), {"media": True, "session_timer": {1: 1}}, TypeError, None),
        # conversions
        (("ch", "b"), {"media": None}, TypeError, None),
        (("ch", "b"), {"media": 1}, TypeError, None),
        ((None, "b"), {"media": True}, TypeError, None),
        (("ch", "b", "c"), {}, TypeError, None),
        (("ch", "b"), {"media": True, "timeout": -1}, OverflowError, None),
        (("ch", "b"), {"media": True, "total_timeout": "5"}, TypeError, None),
    ],
)
def test_refusals(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        vp.originate_args(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "args, kwargs, result, value",
    [
        (("o-1", "sip:b"), {"media": True}, '{"call_id": "k", "extra": 1}',
         {"call_id": "k", "channel": "o-1", "sip_call_id": None}),
        (("o-1", "sip:b"), {"media": True}, '{"channel": 5, "sip_call_id": "s"}',
         {"call_id": None, "channel": "o-1", "sip_call_id": "s"}),
        (("o-2",), {"aor": "sip:r", "sdp": "v=0", "strategy": "parallel", "total_timeout": 9},
         '{"channel": "o-9", "group_id": "g", "total_timeout": 1099511627776, "branches": [{"leg_id": "l"}, 1]}',
         {"aor": None, "branches": [{"leg_id": "l", "leg_sip_call_id": "", "target": ""}], "channel": "o-9", "group_id": "g", "strategy": None,
          "total_timeout": 1099511627776}),
        (("o-3",), {"aor": "sip:r", "body": "x"}, "null",
         {"aor": None, "branches": [], "channel": "o-3", "group_id": None, "strategy": None, "total_timeout": None}),
    ],
)
async def test_result_dicts(args, kwargs, result, value):
    call = vp.make_call()
    vp.script(call, result)
    got = await asyncio.wait_for(vp.originate_over(call, *args, **kwargs), 5)
    [command] = vp.sent(call)
    assert (command["module"], command["verb"], command["target"]) == ("sip", "originate", None)
    assert command["args"] == vp.originate_args(*args, **kwargs)
    assert got == value
    assert list(got) == sorted(got)


async def test_refusal_by_the_server_raises_control_error_with_code():
    call = vp.make_call()
    vp.script(call, code="originate_denied", text="no")
    with pytest.raises(vp.ControlError) as raised:
        await asyncio.wait_for(vp.originate_over(call, "o-1", "sip:b", media=True), 5)
    assert raised.value.code == "originate_denied"
