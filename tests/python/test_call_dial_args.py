"""Call.dial: the argument object, every check with its exact text and its
order, and the dict that the reply becomes."""

import pytest

from verb_probe import make_call, refused, send, sent_args, vp

EACH_TARGET = ('each dial target must be a dict: {"uri": ...} to dial it as written, or {"aor": ...} to fork to '
               "every registered contact over its own flow")
NEEDS_URI_OR_AOR = 'a dial target requires a string "uri" or "aor"'
AOR_NEXT_HOP = ('an aor target takes no "next_hop": each of its branches routes over its own contact\'s captured '
                "flow")
NEVER_BOTH = ('a dial target names "uri" or "aor", never both \u2014 tavrin reads the aor and ignores the uri '
              "beside it")
RINGBACK_TYPE = "dial ringback must be a non-empty tone string or a bool"
RINGBACK_NEEDS_BRIDGE = ('dial ringback needs on_answer="bridge": a connecting dial\'s caller hears the phones\' own '
                         "ringing")
HEADERS = "headers must be a dict of str -> str"


def on_answer_message(text):
    return f'dial on_answer must be "connect" or "bridge", not "{text}"'


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([],), {}, {"targets": []}),
        ((({"uri": "sip:a", "from": "x", "headers": {}},),), {}, {"targets": ["sip:a"]}),
        (([{"uri": None, "aor": "sip:r"}],), {}, {"targets": [{"aor": "sip:r"}]}),
        (([{"uri": "sip:a", "to": "sip:t", "next_hop": "nh", "headers": {"B": "1", "A": "2"}}],), {},
         {"targets": [{"uri": "sip:a", "to": "sip:t", "next_hop": "nh", "headers": {"A": "2", "B": "1"}}]}),
        (([{"aor": "sip:r", "to": "sip:t", "next_hop": None}],), {}, {"targets": [{"aor": "sip:r", "to": "sip:t"}]}),
        (([{"uri": "sip:a"}],), {"strategy": "PARALLEL", "timeout": 30}, {"targets": ["sip:a"], "strategy": "parallel", "timeout": 30}),
        (([],), {"from_uri": "sip:f", "from_display": "F", "p_asserted_identity": "sip:p", "privacy": "restricted",
                 "profile": "pr", "headers": {"X": "y"}},
         {"targets": [], "from": "sip:f", "from_display": "F", "p_asserted_identity": "sip:p", "privacy": "restricted",
          "profile": "pr", "headers": {"X": "y"}}),
        (([],), {"on_answer": "connect"}, {"targets": [], "on_answer": "connect"}),
        (([],), {"on_answer": "bridge"}, {"targets": [], "on_answer": "bridge"}),
        (([],), {"on_answer": "bridge", "ringback": False}, {"targets": [], "on_answer": "bridge", "ringback": False}),
        (([],), {"on_answer": "bridge", "ringback": True}, {"targets": [], "on_answer": "bridge", "ringback": True}),
        (([],), {"on_answer": "bridge", "ringback": "ringback_eu"},
         {"targets": [], "on_answer": "bridge", "ringback": "ringback_eu"}),
        (([],), {"headers": {}, "ringback": None}, {"targets": []}),
    ],
)
async def test_argument_objects(args, kwargs, expected):
    call = make_call("c1")
    command, _ = await send(call, "dial", *args, **kwargs)
    assert command == {"module": "sip", "verb": "dial", "target": {"channel": "c1"}, "args": expected}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("sip:a",), {}, TypeError, None),
        ((None,), {}, TypeError, None),
        ((5,), {}, TypeError, None),
        ((["sip:a"],), {}, ValueError, EACH_TARGET),
        (([{}],), {}, ValueError, NEEDS_URI_OR_AOR),
        (([{"uri": None, "aor": None}],), {}, ValueError, NEEDS_URI_OR_AOR),
        (([{"uri": 5}],), {}, TypeError, None),
        (([{"uri": "a", "to": 5}],), {}, TypeError, None),
        (([{"aor": "r", "next_hop": "nh"}],), {}, ValueError, AOR_NEXT_HOP),
        (([{"uri": "a", "aor": "r"}],), {}, ValueError, NEVER_BOTH),
        (([{"uri": "a", "headers": [("A", "1")]}],), {}, ValueError, HEADERS),
        (([{"uri": "a"}, "b"],), {}, ValueError, EACH_TARGET),  # a bad target after a good one
        (([],), {"strategy": ""}, ValueError, 'dial strategy must be "parallel" or "sequential", not ""'),
        (([],), {"strategy": "parallel "}, ValueError, 'dial strategy must be "parallel" or "sequential", not "parallel "'),
        # order: strategy, headers, privacy, ringback/on_answer, targets
        ((["bad"],), {"strategy": "x"}, ValueError, 'dial strategy must be "parallel" or "sequential", not "x"'),
        (([],), {"strategy": 1}, TypeError, None),
        (([],), {"timeout": 2**32}, OverflowError, None),
        (([],), {"headers": "x", "privacy": "x"}, ValueError, HEADERS),
        (([],), {"privacy": "Allowed", "on_answer": "x"}, ValueError,
         'dial privacy must be "allowed" or "restricted", not "Allowed"'),
        (([],), {"ringback": 1, "on_answer": "x"}, TypeError, RINGBACK_TYPE),
        (([],), {"ringback": 0.5, "on_answer": "bridge"}, TypeError, RINGBACK_TYPE),
        (([],), {"ringback": "", "on_answer": "bridge"}, TypeError, RINGBACK_TYPE),
        (([],), {"ringback": True}, ValueError, RINGBACK_NEEDS_BRIDGE),
        (([],), {"ringback": "tone", "on_answer": "connect"}, ValueError, RINGBACK_NEEDS_BRIDGE),
        (([],), {"on_answer": "Bridge"}, ValueError, on_answer_message("Bridge")),
        (([],), {"on_answer": "x", "ringback": True}, ValueError, on_answer_message("x")),
        ((["bad"],), {"on_answer": "x"}, ValueError, on_answer_message("x")),
        (([],), {"on_answer": 5}, TypeError, None),
    ],
)
def test_refusals(args, kwargs, error, message):
    refused(make_call(), "dial", args, kwargs, error, message)


@pytest.mark.parametrize(
    "result, value",
    [
        ('{"channel": "c7", "targets": 3}', {"channel": "c7", "strategy": None, "targets": 3, "timeout": None}),
        ("null", {"channel": "c1", "strategy": None, "targets": None, "timeout": None}),
        ('{"timeout": 4294967296, "targets": -1, "strategy": "parallel"}',
         {"channel": "c1", "strategy": "parallel", "targets": None, "timeout": None}),
        ('{"channel": "c1", "on_answer": "bridge"}',
         {"branches": [], "channel": "c1", "group_id": None, "on_answer": "bridge", "ringback": None,
          "strategy": None, "targets": None, "timeout": None, "total_timeout": None}),
    ],
)
async def test_reply_dict(result, value):
    call = make_call("c1")
    vp.script(call, result)
    _, got = await send(call, "dial", [])
    assert got == value
    assert list(got) == sorted(got)


async def test_bridging_reply_keeps_its_branches_and_ringback():
    call = make_call("c1")
    vp.script(call, '{"on_answer": "bridge", "group_id": "g", "total_timeout": 30, "ringback": "eu", '
                    '"branches": [{"leg_id": "l1"}, 5]}')
    _, got = await send(call, "dial", [{"aor": "sip:r"}], on_answer="bridge")
    assert len(got) == 9
    assert (got["group_id"], got["total_timeout"], got["ringback"]) == ("g", 30, "eu")
    assert [branch["leg_id"] for branch in got["branches"]] == ["l1"]


async def test_refusal_by_the_server_raises_control_error_with_code():
    call = make_call()
    vp.script(call, code="bad_request", text="no targets")
    with pytest.raises(vp.ControlError) as raised:
        await send(call, "dial", [])
    assert raised.value.code == "bad_request"
