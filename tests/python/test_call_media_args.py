"""Call methods of the media verbs, the streams and the recordings: the
argument objects they send, their checks with exact texts and order, the
texts that fold ASCII capitals, and record_start's result."""

import pytest

from verb_probe import make_call, refused, send, sent_args, vp

SOURCE = "play requires exactly one of file (str), db_id (int), blob (bytes), tone (str), or url (str)"
REPEAT = 'repeat must be a total play count (a non-negative integer) or "inf" to play until stopped'


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "method, args, kwargs, verb, expected",
    [
        ("play", ("a.wav",), {}, "play", {"file": "a.wav"}),
        ("play", (None, 2**64 - 1), {}, "play", {"db_id": 2**64 - 1}),
        ("play", (), {"blob": b""}, "play", {"blob": ""}),
        ("play", (), {"blob": b"\x01"}, "play", {"blob": "AQ=="}),
        ("play", (), {"blob": bytearray(b"abc")}, "play", {"blob": "YWJj"}),
        ("play", (), {"blob": [0, 255, Index(7)]}, "play", {"blob": "AP8H"}),
        ("play", (), {"tone": "ringback_eu", "gain_decibels": -6}, "play", {"tone": "ringback_eu", "gain_decibels": -6}),
        ("play", (), {"url": "", "gain_decibels": 0}, "play", {"url": "", "gain_decibels": 0}),
        ("play", ("f", None, None, None), {}, "play", {"file": "f"}),
        ("play", ("f", None, None, 0), {}, "play", {"file": "f", "repeat": 0}),
        ("play", ("f",), {"repeat": True}, "play", {"file": "f", "repeat": 1}),
        ("play", ("f",), {"repeat": "INF"}, "play", {"file": "f", "repeat": "inf"}),
        ("play", ("f",), {"repeat": "Inf"}, "play", {"file": "f", "repeat": "inf"}),
        ("play", ("f", None, None, Index(3), 10, 20, "tag"), {}, "play",
         {"file": "f", "repeat": 3, "start_ms": 10, "duration_ms": 20, "to_tag": "tag"}),
        ("play_file", ("a.wav",), {}, "play", {"file": "a.wav"}),
        ("stop", (), {}, "stop", {}),
        ("hold", (), {}, "hold", {}),
        ("unhold", (), {}, "unhold", {}),
        ("dtmf", ("",), {}, "dtmf", {"digits": ""}),
        ("dtmf", ("12#", 100, -10, 50, "t"), {}, "dtmf",
         {"digits": "12#", "duration_ms": 100, "volume_dbm0": -10, "pause_ms": 50, "to_tag": "t"}),
        ("stream_start", ("ws://h/a",), {}, "stream_start", {"ws_uri": "ws://h/a", "mode": "tee"}),
        ("stream_start", ("ws://h/{channel}",), {"mode": "BRIDGE", "profile": "p"}, "stream_start",
         {"ws_uri": "ws://h/{channel}", "mode": "bridge", "profile": "p"}),
        ("stream_start", ("u", "Caller", 2), {"sample_rate": 16000}, "stream_start",
         {"ws_uri": "u", "mode": "tee", "direction": "caller", "channels": 2, "sample_rate": 16000}),
        ("stream_start", ("u", None, True), {}, "stream_start", {"ws_uri": "u", "mode": "tee", "channels": 1}),
        ("stream_stop", (), {}, "stream_stop", {"mode": "tee"}),
        ("stream_stop", (), {"mode": "Bridge"}, "stream_stop", {"mode": "bridge"}),
        ("record_start", (), {}, "record_start", {}),
        ("record_start", ("EGRESS", "Stereo", 1000, 0, "/tmp/x.wav"), {}, "record_start",
         {"direction": "egress", "channels": "stereo", "max_duration_ms": 1000, "silence_ms": 0, "path": "/tmp/x.wav"}),
        ("record_stop", (), {}, "record_stop", {}),
        ("record_stop", ("",), {}, "record_stop", {"recording_id": ""}),
    ],
)
async def test_argument_objects(method, args, kwargs, verb, expected):
    call = make_call("c9")
    command, value = await send(call, method, *args, **kwargs)
    assert command == {"module": "sip", "verb": verb, "target": {"channel": "c9"}, "args": expected}
    if method != "record_start":
        assert value == ()


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("play", (), {}, ValueError, SOURCE),
        ("play", ("f",), {"url": "u"}, ValueError, SOURCE),
        ("play", (None, 0), {"blob": b""}, ValueError, SOURCE),
        ("play", (), {"repeat": "forever"}, ValueError, SOURCE),  # the source is checked first
        ("play", ("f",), {"repeat": -1}, ValueError, REPEAT),
        ("play", ("f",), {"repeat": 1.5}, ValueError, REPEAT),
        ("play", ("f",), {"repeat": 2**64}, ValueError, REPEAT),
        ("play", ("f",), {"repeat": "forever"}, ValueError, REPEAT),
        ("play", ("f",), {"repeat": "inf "}, ValueError, REPEAT),
        ("play", ("f",), {"repeat": b"inf"}, ValueError, REPEAT),
        ("play", (), {"blob": "abc"}, TypeError, None),
        ("play", (), {"blob": [256]}, OverflowError, None),
        ("play", (), {"blob": [1.0]}, TypeError, None),
        ("play", (None, -1), {}, OverflowError, None),
        ("play", ("f",), {"gain_decibels": 2**31}, OverflowError, None),
        ("play", ("f", None, None, None, None, None, None, None), {}, TypeError, None),  # tone is keyword only
        ("play_file", (None,), {}, TypeError, None),
        ("dtmf", (1,), {}, TypeError, None),
        ("dtmf", ("1",), {"volume_dbm0": 2**63}, OverflowError, None),
        ("stream_start", ("u",), {"mode": "x"}, ValueError, 'stream mode must be "tee" or "bridge", not "x"'),
        ("stream_start", ("u", "up"), {"mode": "x"}, ValueError, 'stream mode must be "tee" or "bridge", not "x"'),
        ("stream_start", ("u",), {"mode": "tee "}, ValueError, 'stream mode must be "tee" or "bridge", not "tee "'),
        ("stream_start", ("u", "Up", 9), {}, ValueError,
         'stream direction must be "both", "caller" or "callee", not "Up"'),
        ("stream_start", ("u", None, 3), {}, ValueError, "stream channels must be 1 (mono) or 2 (stereo), not 3"),
        ("stream_start", ("u", None, 0), {}, ValueError, "stream channels must be 1 (mono) or 2 (stereo), not 0"),
        ("stream_start", ("u", None, 256), {}, OverflowError, None),
        ("stream_start", ("u",), {"sample_rate": 2**32}, OverflowError, None),
        ("stream_start", ("u",), {"mode": None}, TypeError, None),
        ("stream_stop", (), {"mode": None}, TypeError, None),
        ("stream_stop", ("tee",), {}, TypeError, None),
        ("stream_stop", (), {"mode": ""}, ValueError, 'stream mode must be "tee" or "bridge", not ""'),
        ("record_start", ("in", "stereo"), {}, ValueError,
         'record direction must be "ingress", "egress" or "both", not "in"'),
        ("record_start", ("In", "x"), {}, ValueError,
         'record direction must be "ingress", "egress" or "both", not "In"'),
        ("record_start", ("both", "Quad\u0301"), {}, ValueError,
         'record channels must be "mono" or "stereo", not "Quad\\u{301}"'),
        ("record_start", (None, None, -1), {}, OverflowError, None),
        ("record_stop", (5,), {}, TypeError, None),
        ("stop", (1,), {}, TypeError, None),
    ],
)
def test_refusals(method, args, kwargs, error, message):
    refused(make_call(), method, args, kwargs, error, message)


@pytest.mark.parametrize(
    "result, value",
    [
        ('{"channel": "c9", "recording_id": "r1", "path": "/x"}', {"channel": "c9", "recording_id": "r1"}),
        ("null", {"channel": "c1", "recording_id": None}),
        ('{"channel": 5, "recording_id": 7}', {"channel": "c1", "recording_id": None}),
    ],
)
async def test_record_start_result(result, value):
    call = make_call("c1")
    vp.script(call, result)
    _, got = await send(call, "record_start")
    assert got == value
    assert list(got) == ["channel", "recording_id"]


async def test_refusal_by_the_server_raises_control_error_with_code():
    call = make_call()
    vp.script(call, code="not_found", text="no media")
    with pytest.raises(vp.ControlError) as raised:
        await send(call, "play_file", "a.wav")
    assert raised.value.code == "not_found"
