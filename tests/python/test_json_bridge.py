"""JSON values to Python and back through the `json` module, and routed events
as the dicts Call.next_event() yields (through the test-only _tavrin_probe)."""

import asyncio
import json
import re
import sys
import types

import pytest

p = pytest.importorskip("_tavrin_probe")

READER_POSITION = re.compile(r" at line \d+ column \d+$")


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# ---- value_to_py ----

@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"b": 1, "a": [1, 2.5, null, true]}', {"a": [1, 2.5, None, True], "b": 1}),
        ("18446744073709551615", 2**64 - 1),
        ("-9223372036854775808", -(2**63)),
        ("18446744073709551616", float(2**64)),  # beyond both 64-bit ranges: a double
        ("1e3", 1000.0),
        ("-0.5", -0.5),
        ('"h\\u00e9 \\ud83d\\ude00"', "hé \U0001F600"),
        ('"caf\u00e9"', "café"),
        ("[]", []),
        ("{}", {}),
        ("null", None),
        ("false", False),
    ],
)
def test_value_to_py(text, expected):
    value = p.from_json(text)
    assert value == expected
    assert type(value) is type(expected)


def test_objects_arrive_with_sorted_keys_at_every_level():
    value = p.from_json('{"zeta": {"y": 1, "x": 2, "B": 3}, "alpha": [{"d": 0, "c": 0}], "Mid": null}')
    assert list(value) == ["Mid", "alpha", "zeta"]
    assert list(value["zeta"]) == ["B", "x", "y"]
    assert list(value["alpha"][0]) == ["c", "d"]


async def test_reply_results_take_the_same_road():
    value = await asyncio.wait_for(p.resolve_object('{"n": 18446744073709551615, "b": 1, "a": 2}'), 5)
    assert list(value) == ["a", "b", "n"]
    assert value["n"] == 2**64 - 1


# ---- py_to_value ----

@pytest.mark.parametrize(
    "obj, expected",
    [
        (None, None),
        ({1: "x"}, {"1": "x"}),
        ({True: 1, None: 2, 1.5: 3}, {"true": 1, "null": 2, "1.5": 3}),
        ({1: "x", "1": "y"}, {"1": "y"}),  # a repeated key keeps its last value
        ((1, (2, 3)), [1, [2, 3]]),
        ("h\u00e9 \U0001F600 \u2014", "h\u00e9 \U0001F600 \u2014"),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (nested_list(100), nested_list(100)),
    ],
)
def test_py_to_value_round_trip(obj, expected):
    value = p.from_json(p.to_json(obj))
    assert value == expected


def test_omitted_and_none_give_null():
    assert p.to_json() == "null"
    assert p.to_json(None) == "null"


@pytest.mark.parametrize("number", [2**64, 2**70, -(2**63) - 1])
def test_integers_outside_64_bits_travel_as_doubles(number):
    value = p.from_json(p.to_json(number))
    assert type(value) is float
    assert value == float(number)


@pytest.mark.parametrize("number", [float("inf"), float("-inf"), float("nan")])
def test_non_finite_numbers_are_refused(number):
    with pytest.raises(ValueError) as info:
        p.to_json({"x": [number]})
    assert READER_POSITION.search(str(info.value))


def test_nesting_beyond_the_reader_limit_is_refused():
    with pytest.raises(ValueError) as info:
        p.to_json(nested_list(200))
    assert READER_POSITION.search(str(info.value))


@pytest.mark.parametrize("obj", [object(), {"k": {1, 2}}, {(1, 2): "tuple key"}, b"bytes"])
def test_what_json_dumps_cannot_write_raises_its_type_error(obj):
    with pytest.raises(TypeError) as info:
        p.to_json(obj)
    with pytest.raises(TypeError) as direct:
        json.dumps(obj)
    assert str(info.value) == str(direct.value)


def test_each_conversion_takes_json_as_imported_now(monkeypatch):
    # The module is looked up at every conversion, not kept from the first:
    # one swapped into sys.modules is used, and a blocked import raises
    # what `import json` raises.
    fake = types.ModuleType("json")
    fake.dumps = lambda obj: '{"swapped": true}'
    fake.loads = lambda text: ("loaded", text)
    assert p.to_json({"a": 1}) == '{"a":1}'
    monkeypatch.setitem(sys.modules, "json", fake)
    assert p.to_json({"a": 1}) == '{"swapped":true}'
    assert p.from_json("[1]") == ("loaded", "[1]")
    monkeypatch.setitem(sys.modules, "json", None)
    for convert, argument in ((p.to_json, {"a": 1}), (p.from_json, "[1]")):
        with pytest.raises(ImportError) as info:
            convert(argument)
        with pytest.raises(ImportError) as direct:
            import json as _  # noqa: F401
        assert str(info.value) == str(direct.value)
    monkeypatch.undo()
    assert p.to_json({"a": 1}) == '{"a":1}'


# ---- events ----

@pytest.mark.parametrize(
    "name, payload, expected_payload",
    [
        ("DialBranch", '{"target": "sip:b@x", "leg_id": "l1", "leg_sip_call_id": "s1"}',
         {"leg_id": "l1", "leg_sip_call_id": "s1", "target": "sip:b@x"}),
        ("StasisEnd", "null", None),
        ("SomethingNew", "[1, 2]", [1, 2]),
        ("dialbranch", "{}", {}),  # names match case-sensitively: an other kind
        ("\u00c9v\u00e9nement \u2014 x", '"p"', "p"),
        ("", "0", 0),
    ],
)
async def test_event_dicts(name, payload, expected_payload):
    event = await asyncio.wait_for(p.resolve_event(name, payload), 5)
    assert type(event) is dict
    assert list(event) == ["kind", "payload"]
    assert event["kind"] == name
    assert event["payload"] == expected_payload


def same_objects(a, b):
    """Equal, of the same types all the way down, dict keys in the same order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_objects(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_objects(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and str(a) == str(b)  # -0.0 stays -0.0
    return a == b


@pytest.mark.parametrize(
    "payload",
    [
        '{"zeta": {"y": 1, "x": [2.5, -0.0, 1e3]}, "alpha": [{"d": null, "c": true}], "Mid": false}',
        "[18446744073709551615, -9223372036854775808, 18446744073709551616, 0.1, 1e-300, 123456789.125]",
        '["h\\u00e9 \\ud83d\\ude00", "caf\u00e9", "", "\\u0000\\n\\"", "\\u2028"]',
        '{"": {}, "\\u00e9": [], "k\\"ey": "v"}',
        "[" * 120 + "]" * 120,
    ],
    ids=["object", "numbers", "strings", "keys", "nested"],
)
async def test_event_payloads_are_what_the_text_road_makes(payload):
    # An event's payload is made without going through text; it must be
    # exactly what json.loads makes of the value's text.
    event = await asyncio.wait_for(p.resolve_event("Any", payload), 5)
    assert same_objects(event["payload"], p.from_json(payload))
