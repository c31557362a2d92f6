"""References over the verb methods with larger argument sets: repeated
successful and refused calls must not grow the interpreter's total
reference count (debug interpreter only)."""

import asyncio
import gc
import sys

import pytest

from verb_probe import make_call, vp

# (method, args, kwargs) that pass their checks, and ones that fail in them.
PASSING = [
    ("refer", ("sip:t",), {}),
    ("transfer", ("sip:t",), {}),
    ("accept_refer", ("sip:t",), {"privacy": "allowed", "headers": {"A": "1"}}),
    ("accept_refer", (), {"mode": "controller", "timeout": 5}),
    ("reject_refer", (486, "busy"), {}),
    ("complete_refer", (200,), {}),
    ("bridge", ("c2", "hold"), {}),
    ("unbridge", ("r",), {}),
    ("replace_peer", (), {"aor": "sip:a", "headers": {"A": "1"}}),
    ("route", (["sip:a", {"uri": "sip:b", "headers": {"X": "y"}, "timeout": 3, "reroute_after_progress": True}],), {}),
    ("play", (), {"blob": [1, 2, 3], "repeat": "inf"}),
    ("play_file", ("f",), {}),
    ("stop", (), {}),
    ("dtmf", ("1", 10), {}),
    ("hold", (), {}),
    ("unhold", (), {}),
    ("stream_start", ("u", "both", 1), {"mode": "tee"}),
    ("stream_stop", (), {}),
    ("dial", ([{"uri": "sip:a", "headers": {"A": "1"}}, {"aor": "sip:r"}],), {"on_answer": "bridge", "ringback": "t"}),
    ("record_start", ("both", "mono"), {}),
    ("record_stop", ("r",), {}),
]
FAILING = [
    ("accept_refer", ("t",), {"aor": "a"}),
    ("replace_peer", (), {"headers": {"A": 1}, "target": "t"}),
    ("route", ([{"uri": "a", "reroute_after_progress": 1}],), {}),
    ("route", (["a", {"uri": None}],), {}),
    ("bridge", ("c2", "x"), {}),
    ("play", (), {"blob": [1, 300]}),
    ("play", ("f",), {"repeat": "x"}),
    ("stream_start", ("u",), {"mode": "x"}),
    ("record_start", ("x",), {}),
    ("dial", ([{"uri": "a", "aor": "b"}],), {}),
    ("dial", ([],), {"ringback": 1}),
    ("refer", (None,), {}),
    ("transfer", (1,), {}),
    ("reject_refer", ("486",), {}),
    ("complete_refer", (70000,), {}),
    ("unbridge", (1,), {}),
    ("play_file", (None,), {}),
    ("stop", (1,), {}),
    ("dtmf", (1,), {}),
    ("hold", (1,), {}),
    ("unhold", (), {"x": 1}),
    ("stream_stop", (), {"mode": None}),
    ("record_stop", (1,), {}),
]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_verbs_do_not_grow_the_total_refcount():
    call = make_call()

    async def round_of_calls():
        for _ in range(80):
            vp.script(call, '{"channel": "c1", "recording_id": "r", "on_answer": "bridge", "branches": [{"leg_id": "l"}]}')
            for method, args, kwargs in PASSING:
                await asyncio.wait_for(getattr(call, method)(*args, **kwargs), 5)
            vp.script(call, code="not_found", text="x")
            for method, args, kwargs in PASSING:
                with pytest.raises(vp.ControlError):
                    await asyncio.wait_for(getattr(call, method)(*args, **kwargs), 5)
            for method, args, kwargs in FAILING:
                with pytest.raises((ValueError, TypeError, OverflowError)):
                    getattr(call, method)(*args, **kwargs)
            for _ in range(3):
                vp.originate_args("ch", "sip:b", media=True, session_timer={"expires": 90}, vars={"a": "b"})
                with pytest.raises(ValueError):
                    vp.originate_args("ch", "sip:b", media=True, session_timer={"x": 1})
            vp.sent(call)
        await asyncio.sleep(0.05)
        vp.script(call, "null")
        await call.stop()  # flushes references queued by worker threads
        vp.sent(call)

    await round_of_calls()
    gc.collect()
    before = sys.gettotalrefcount()
    await round_of_calls()
    gc.collect()
    after = sys.gettotalrefcount()
    # Each call above runs 80 times a round: a leak of one reference in any
    # of them shows as 80 or more.
    assert after - before < 60, (before, after)
