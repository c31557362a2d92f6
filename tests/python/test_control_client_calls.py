"""The Call methods of a dial-out call: the exact commands they send, what
their replies become, their argument checks, their errors, and the call's
events."""

import asyncio
import gc
import inspect
import math
import random
import sys

import pytest

import tavrin_control
from tavrin_control import ControlError

from client_support import CallCatcher, bounded, call_from, client_for, running, wait_until
from peer import Answer


def frame_text(id_, verb, args, module="sip", channel="ch-1"):
    module_part = f'"module":"{module}",' if module is not None else ""
    return (f'{{"id":"{id_}","type":"command",{module_part}"verb":"{verb}",'
            f'"target":{{"channel":"{channel}"}},"args":{args}}}')


@pytest.fixture
async def dialout_call(control_peer):
    """(peer, client, call): a running client with one call from a StasisStart."""
    catcher = CallCatcher()
    client = client_for(control_peer, reply_timeout_ms=2000)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        call = await call_from(control_peer, catcher, "ch-1", sip_call_id="sip-1")
        yield control_peer, client, call


# ---- what each method sends ----

VERB_CASES = [
    # (method call, verb, args as written, module, what it resolves to)
    (lambda c: c.answer(), "answer", "{}", "sip", ()),
    (lambda c: c.answer_with(486), "answer", '{"code":486}', "sip", ()),
    (lambda c: c.answer_with(200, "OK", "v=0", "application/sdp"), "answer",
     '{"body":"v=0","code":200,"content_type":"application/sdp","reason":"OK"}', "sip", ()),
    (lambda c: c.answer_with(code=183, content_type="x/y"), "answer", '{"code":183,"content_type":"x/y"}', "sip", ()),
    (lambda c: c.answer_with(200, None, body=""), "answer", '{"body":"","code":200}', "sip", ()),
    (lambda c: c.answer_anchored(), "answer", '{"anchor":true}', "sip", ()),
    (lambda c: c.answer_anchored("p1"), "answer", '{"anchor":true,"profile":"p1"}', "sip", ()),
    (lambda c: c.answer_anchored(ws_uri="ws://m/{call_id}", profile=""), "answer",
     '{"anchor":true,"profile":"","ws_uri":"ws://m/{call_id}"}', "sip", ()),
    (lambda c: c.ring(), "ring", "{}", "sip", ()),
    (lambda c: c.ring(""), "ring", '{"reason":""}', "sip", ()),
    (lambda c: c.progress(), "progress", "{}", "sip", ()),
    (lambda c: c.reject(486), "reject", '{"code":486}', "sip", ()),
    (lambda c: c.reject(603, reason="Decline"), "reject", '{"code":603,"reason":"Decline"}', "sip", ()),
    (lambda c: c.reject(0), "reject", '{"code":0}', "sip", ()),
    (lambda c: c.reject(65535), "reject", '{"code":65535}', "sip", ()),
    (lambda c: c.hangup(), "hangup", "{}", "sip", ()),
    (lambda c: c.hangup(None), "hangup", "{}", "sip", ()),
    (lambda c: c.hangup(reason=None), "hangup", "{}", "sip", ()),
    (lambda c: c.hangup(""), "hangup", '{"reason":""}', "sip", ()),
    (lambda c: c.hangup("normal"), "hangup", '{"reason":"normal"}', "sip", ()),
    (lambda c: c.drop(), "drop", "{}", "sip", ()),
    (lambda c: c.drop(ban=True), "drop", '{"ban":true}', "sip", ()),
    (lambda c: c.drop("spam", ban=True), "drop", '{"ban":true,"reason":"spam"}', "sip", ()),
    (lambda c: c.drop("x", ban=False), "drop", '{"reason":"x"}', "sip", ()),
    (lambda c: c.cancel_dial(), "cancel_dial", "{}", "sip", ()),
    (lambda c: c.cancel_dial("busy"), "cancel_dial", '{"reason":"busy"}', "sip", ()),
    (lambda c: c.set_header("X-Mixed-Case", "v 1"), "set_header", '{"name":"X-Mixed-Case","value":"v 1"}', "sip", ()),
    (lambda c: c.get_header("X-A"), "get_header", '{"name":"X-A"}', "sip", None),
    (lambda c: c.remove_header(name=""), "remove_header", '{"name":""}', "sip", ()),
    (lambda c: c.set_var("lang", "de"), "set_var", '{"key":"lang","value":"de"}', None, ()),
    (lambda c: c.get_var(key="k"), "get_var", '{"key":"k"}', None, None),
    (lambda c: c.command("answer"), "answer", "null", "sip", None),
    (lambda c: c.command("answer", None), "answer", "null", "sip", None),
    (lambda c: c.command("answer", {}), "answer", "{}", "sip", None),
    (lambda c: c.command("", [1, "x"]), "", '[1,"x"]', "sip", None),
    (lambda c: c.command("x", {"b": (1, 2), "a": None, 1: "i"}), "x", '{"1":"i","a":null,"b":[1,2]}', "sip", None),
]


@pytest.mark.parametrize("invoke, verb, args, module, result", VERB_CASES,
                         ids=[f"{i}-{case[1] or 'empty'}" for i, case in enumerate(VERB_CASES)])
async def test_each_method_sends_one_exact_command(dialout_call, invoke, verb, args, module, result):
    peer, _client, call = dialout_call
    assert await bounded(invoke(call)) == result
    frame = await peer.next_command(verb)
    assert frame.text == frame_text("c-2", verb, args, module)
    await peer.no_command(within=0.1)


async def test_non_ascii_text_arrives_unchanged(dialout_call):
    peer, _client, call = dialout_call
    await bounded(call.set_header("X-Näme", "wert ☎ \"q\" \\"))
    frame = await peer.next_command("set_header")
    assert frame.args == {"name": "X-Näme", "value": "wert ☎ \"q\" \\"}


async def test_verbs_in_flight_at_once_resolve_from_their_own_replies(dialout_call):
    peer, _client, call = dialout_call

    def by_code(command):
        code = command.args["code"]
        if code == 181:
            return Answer.refuse("conflict", "second")
        return Answer.ok(delay=0.3 if code == 180 else 0)

    peer.always("answer", by_code)
    first, second, third = call.answer_with(180), call.answer_with(181), call.answer_with(182)
    assert await bounded(third) == ()
    assert not first.done()
    with pytest.raises(ControlError, match=r"\(Conflict\): second$"):
        await bounded(second)
    assert await bounded(first) == ()
    assert sorted(f.id for f in peer.commands("answer")) == ["c-2", "c-3", "c-4"]


# ---- what replies become ----

@pytest.mark.parametrize("method", ["get_header", "get_var"])
@pytest.mark.parametrize("answer, expected", [
    (Answer.ok({"value": "abc"}), "abc"),
    (Answer.ok({"value": ""}), ""),
    (Answer.ok({"value": None}), None),
    (Answer.ok({"value": 5}), None),
    (Answer.ok({"other": "abc"}), None),
    (Answer.ok(["abc"]), None),
    (Answer.ok(None), None),
    (Answer.ok(), None),
])
async def test_header_and_variable_reads(dialout_call, method, answer, expected):
    peer, _client, call = dialout_call
    peer.answer(method, answer)
    assert await bounded(getattr(call, method)("n")) == expected


@pytest.mark.parametrize("answer, expected", [
    (Answer.ok({"b": 1, "a": [1, 2.5, None, True]}), {"a": [1, 2.5, None, True], "b": 1}),
    (Answer.ok(18446744073709551615), 18446744073709551615),
    (Answer.ok(), None),
    (Answer.ok("text"), "text"),
])
async def test_raw_command_returns_the_reply_result(dialout_call, answer, expected):
    peer, _client, call = dialout_call
    peer.answer("probe", answer)
    result = await bounded(call.command("probe"))
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == ["a", "b"]


async def test_results_of_verbs_without_one_are_discarded(dialout_call):
    peer, _client, call = dialout_call
    peer.answer("hangup", Answer.ok({"ignored": True}))
    peer.answer("set_var", Answer.ok(None))
    assert await bounded(call.hangup()) == ()
    assert await bounded(call.set_var("k", "v")) == ()


# ---- argument checks ----

def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


ARGUMENT_ERRORS = [
    (lambda c: c.answer_with(70000), OverflowError),
    (lambda c: c.answer_with(-1), OverflowError),
    (lambda c: c.reject(-1), OverflowError),
    (lambda c: c.reject(2**64), OverflowError),
    (lambda c: c.reject("486"), TypeError),
    (lambda c: c.reject(None), TypeError),
    (lambda c: c.reject(486.0), TypeError),
    (lambda c: c.reject(), TypeError),
    (lambda c: c.answer_with(200, body=1), TypeError),
    (lambda c: c.answer_with(200, "OK", "b", "t", "extra"), TypeError),
    (lambda c: c.answer_anchored(profile=1), TypeError),
    (lambda c: c.answer(1), TypeError),
    (lambda c: c.progress(None), TypeError),
    (lambda c: c.next_event(1), TypeError),
    (lambda c: c.ring(b"x"), TypeError),
    (lambda c: c.hangup(5), TypeError),
    (lambda c: c.hangup("\ud800"), UnicodeEncodeError),
    (lambda c: c.hangup(why="x"), TypeError),
    (lambda c: c.cancel_dial(reason=[]), TypeError),
    (lambda c: c.drop(ban=1), TypeError),
    (lambda c: c.drop(ban=0), TypeError),
    (lambda c: c.drop(ban=None), TypeError),
    (lambda c: c.drop("r", True), TypeError),
    (lambda c: c.set_header("X", None), TypeError),
    (lambda c: c.set_header("X"), TypeError),
    (lambda c: c.get_header(None), TypeError),
    (lambda c: c.remove_header(1), TypeError),
    (lambda c: c.set_var(None, "v"), TypeError),
    (lambda c: c.get_var(), TypeError),
    (lambda c: c.command(None), TypeError),
    (lambda c: c.command("x", {1, 2}), TypeError),
    (lambda c: c.command("x", object()), TypeError),
    (lambda c: c.command("x", {"n": math.nan}), ValueError),
    (lambda c: c.command("x", nested_lists(200)), ValueError),
]


async def test_argument_errors_raise_at_the_call_and_send_nothing(dialout_call):
    peer, _client, call = dialout_call
    for invoke, error in ARGUMENT_ERRORS:
        with pytest.raises(error):
            invoke(call)
    await peer.no_command(within=0.3)


def test_call_class_and_method_signatures():
    Call = tavrin_control.Call
    with pytest.raises(TypeError):
        Call()
    assert (Call.__name__, Call.__module__) == ("Call", "tavrin_control")
    expected = {
        "answer": "(self, /)",
        "answer_with": "(self, /, code, reason=None, body=None, content_type=None)",
        "answer_anchored": "(self, /, profile=None, ws_uri=None)",
        "ring": "(self, /, reason=None)",
        "progress": "(self, /)",
        "reject": "(self, /, code, reason=None)",
        "hangup": "(self, /, reason=None)",
        "drop": "(self, /, reason=None, *, ban=False)",
        "cancel_dial": "(self, /, reason=None)",
        "set_header": "(self, /, name, value)",
        "get_header": "(self, /, name)",
        "remove_header": "(self, /, name)",
        "set_var": "(self, /, key, value)",
        "get_var": "(self, /, key)",
        "command": "(self, /, verb, args=None)",
        "next_event": "(self, /)",
    }
    for name, signature in expected.items():
        method = getattr(Call, name)
        assert str(inspect.signature(method)) == signature, name
    assert Call.ring.__doc__ == "Send 180 Ringing: alerting only, no early media."
    assert Call.hangup.__doc__ == "End the call; the reason is sent as given."


# ---- failures ----

async def test_refusal_timeout_and_closed_connection(control_peer):
    catcher = CallCatcher()
    client = client_for(control_peer, reply_timeout_ms=250)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        call = await call_from(control_peer, catcher)
        control_peer.answer("hangup", Answer.refuse("invalid_state", "call not answered"))
        control_peer.answer("get_header", Answer.silence())
        with pytest.raises(ControlError) as refused:
            await bounded(call.hangup())
        assert str(refused.value) == "control command rejected (InvalidState): call not answered"
        assert refused.value.code == "invalid_state"
        with pytest.raises(ControlError) as timed_out:
            await bounded(call.get_header("X"))
        assert (str(timed_out.value), timed_out.value.code) == ("timed out awaiting a reply after 250ms", None)
        # The call stays usable.
        assert await bounded(call.answer()) == ()
    with pytest.raises(ControlError) as closed:
        await bounded(call.hangup())
    assert (str(closed.value), closed.value.code) == ("control connection is closed", None)


async def test_verb_during_a_reconnect_fails_closed_and_the_next_goes_out(control_peer):
    catcher = CallCatcher()
    client = client_for(control_peer, reconnect_backoff_ms=200)
    async with running(client, control_peer, catcher):
        await control_peer.next_command("hello")
        call = await call_from(control_peer, catcher)
        control_peer.answer("hello", Answer.refuse("unavailable", "starting"))
        await control_peer.drop()
        await control_peer.next_command("hello")  # refused: backing off with no session
        with pytest.raises(ControlError, match="^control connection is closed$"):
            await bounded(call.ring())
        await control_peer.next_command("resync")
        assert await bounded(call.ring()) == ()
        assert (await control_peer.next_command("ring")).connection is control_peer.current


# ---- events ----

async def test_next_event_yields_events_in_order_then_none(dialout_call):
    peer, _client, call = dialout_call
    waiting_first = call.next_event()
    await asyncio.sleep(0.05)
    waiting_second = call.next_event()
    for i in range(3):
        await peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"digit": str(i)})
    await peer.push_event("SomethingNew", channel="ch-1", payload=[1])
    await peer.push_event("ChannelDtmfReceived", channel="other", payload={"digit": "x"})
    await peer.current.stasis_end("ch-1", payload={"cause": 16})
    assert await bounded(waiting_first) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "0"}}
    assert await bounded(waiting_second) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "1"}}
    assert await bounded(call.next_event()) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "2"}}
    event = await bounded(call.next_event())
    assert event == {"kind": "SomethingNew", "payload": [1]} and list(event) == ["kind", "payload"]
    assert await bounded(call.next_event()) == {"kind": "StasisEnd", "payload": {"cause": 16}}
    assert await bounded(call.next_event()) is None
    assert await bounded(call.next_event()) is None
    # An ended call still sends verbs.
    assert await bounded(call.hangup()) == ()


async def test_cancelled_next_event_leaves_the_event_for_the_next_reader(dialout_call):
    # Each round cancels a reader around the moment its event arrives: before
    # the native wait has heard of the cancel, while the event is on its way
    # to the future, or after it got there. Whichever reader the event
    # reaches, it reaches exactly one, and the next reader gets it otherwise.
    peer, _client, call = dialout_call
    pauses = [None, 0, 0.0002, 0.001]  # None: cancelled with no turn of the loop
    cancelled = 0
    for n in range(160):
        reader = call.next_event()
        await peer.push_event("PlayFinished", channel="ch-1", payload={"n": n})
        if pauses[n % len(pauses)] is not None:
            await asyncio.sleep(pauses[n % len(pauses)])
        if reader.cancel():
            cancelled += 1
            with pytest.raises(asyncio.CancelledError):
                await reader
            event = await bounded(call.next_event())
        else:
            event = reader.result()
        assert event == {"kind": "PlayFinished", "payload": {"n": n}}
    assert cancelled >= 40


async def give_up_by_cancelling(call, timeout):
    reader = call.next_event()
    await asyncio.wait({reader}, timeout=timeout)
    if reader.cancel():
        return False, None
    return True, reader.result()


async def give_up_by_wait_for(call, timeout):
    try:
        return True, await asyncio.wait_for(call.next_event(), timeout)
    except TimeoutError:
        return False, None


async def give_up_by_wait_for_keeping_a_result(call, timeout):
    future = call.next_event()
    try:
        return True, await asyncio.wait_for(future, timeout)
    except TimeoutError:
        if future.done() and not future.cancelled():
            return True, future.result()
        return False, None


async def give_up_by_timeout(call, timeout):
    try:
        async with asyncio.timeout(timeout):
            return True, await call.next_event()
    except TimeoutError:
        return False, None


GIVE_UP_FORMS = [
    # How an application waits a short while for an event: asyncio.wait and
    # cancel() on the future; a time limit on the await (the limit running out
    # just as the event reached the future cancels the awaiting task before it
    # resumed to read it), also with a look at the future for a result after.
    pytest.param(give_up_by_cancelling, id="wait-then-cancel"),
    pytest.param(give_up_by_wait_for, id="wait_for"),
    pytest.param(give_up_by_wait_for_keeping_a_result, id="wait_for-then-result"),
    pytest.param(give_up_by_timeout, id="timeout"),
]


@pytest.mark.parametrize("read_or_give_up", GIVE_UP_FORMS)
async def test_reads_given_up_while_events_stream_in_see_every_event_once_in_order(dialout_call, read_or_give_up):
    # A reader that waits a short while for an event and then gives up, in a
    # loop, while events keep coming: the give-ups land at every point of a
    # read, and none may cost an event or reorder them; the call's end and
    # then None come last.
    peer, _client, call = dialout_call
    count = 1500
    rng = random.Random(22)

    seen = []

    async def push_all():
        for n in range(count):
            await peer.push_event("ChannelDtmfReceived", channel="ch-1", payload={"n": n})
            if n % 50 == 49:
                # The reader catches up and then waits on an empty queue, longer
                # than it waits for one event: it gives up there at least once
                # however slow the interpreter, and the next event meets a wait
                # in progress.
                await wait_until(lambda: seen and seen[-1]["payload"]["n"] >= n)
                await asyncio.sleep(0.005)
            elif n % 3 == 0:
                await asyncio.sleep(rng.choice((0, 0.0003, 0.001)))
        await peer.current.stasis_end("ch-1")

    pusher = asyncio.ensure_future(push_all())
    given_up = 0
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 60
    try:
        while True:
            assert loop.time() < deadline, f"{len(seen)} events read before the deadline"
            read, event = await read_or_give_up(call, rng.choice((0.0001, 0.0005, 0.002)))
            if not read:
                given_up += 1
                continue
            if event is None:
                break
            seen.append(event)
    finally:
        await bounded(pusher, 30)
    assert seen[-1]["kind"] == "StasisEnd"
    numbers = [(event["payload"] or {}).get("n") for event in seen[:-1]]
    assert numbers == list(range(count)), f"{count - len(numbers)} lost or reordered over {given_up} give-ups"
    # The give-ups must have happened for the check to mean anything: at
    # least one in each of the 30 pauses.
    assert given_up >= 30
    assert await bounded(call.next_event()) is None


async def await_directly(future):
    return await future


async def await_in_timeout(future):
    async with asyncio.timeout(30):
        return await future


def python_task(loop, coroutine, **options):
    return asyncio.tasks._PyTask(coroutine, loop=loop, **options)


async def read_or_take_the_result(await_form, future):
    # How an application may keep an event that arrived just as its wait was
    # given up: it looks at the future after the cancel.
    try:
        return await await_form(future)
    except (TimeoutError, asyncio.CancelledError):
        if future.done() and not future.cancelled():
            return future.result()
        return None


def when_its_wait_is_over(task, act):
    # Runs act() on the first turn of the loop that finds what the task waits
    # on done: before the task's own step, which the same completion scheduled
    # after this look was already queued. So the task is still suspended, with
    # its event there to read.
    loop = asyncio.get_running_loop()

    def look():
        waiter = getattr(task, "_fut_waiter", None)
        if task.done():
            return
        if waiter is not None and waiter.done():
            act()
        else:
            loop.call_soon(look)

    loop.call_soon(look)


def cancel_the_task_on_the_future(task, future):
    # A done-callback on the future, registered ahead of the task's own.
    future.add_done_callback(lambda _: task.cancel())


def cancel_the_task_in_the_window(task, future):
    when_its_wait_is_over(task, task.cancel)


def cancel_the_future_in_the_window(task, future):
    when_its_wait_is_over(task, future.cancel)


AWAIT_FORMS = [
    # (how the task awaits the future, its task factory): asyncio's C task,
    # and its pure-Python one (which asyncio's time limits do not support).
    pytest.param(await_directly, None, id="await"),
    pytest.param(lambda future: asyncio.wait_for(future, 30), None, id="wait_for"),
    pytest.param(await_in_timeout, None, id="timeout"),
    pytest.param(await_directly, python_task, id="await-python-task"),
]

WINDOW_MAKERS = [
    # (what happens once the event is there and before the awaiting task
    # resumes, who reads the event then): the task cancelled by a callback on
    # the future, by one that sees its wait over, or the future cancelled.
    pytest.param(cancel_the_task_on_the_future, "the task", id="task-cancelled-on-the-future"),
    pytest.param(cancel_the_task_in_the_window, "the next reader", id="task-cancelled"),
    pytest.param(cancel_the_future_in_the_window, "the next reader", id="future-cancelled"),
]


@pytest.mark.parametrize("make_window, reader", WINDOW_MAKERS)
@pytest.mark.parametrize(("await_form", "task_factory"), AWAIT_FORMS)
async def test_an_event_in_the_window_of_a_cancel_is_read_exactly_once(
        dialout_call, await_form, task_factory, make_window, reader):
    # The event reaches the future, and the task awaiting it is cancelled
    # before it resumes to read it. The application then looks at the future
    # for a result, and the next reader reads on: between them, each event is
    # read exactly once, in order.
    peer, _client, call = dialout_call
    loop = asyncio.get_running_loop()
    loop.set_task_factory(task_factory)
    try:
        for n in range(20):
            future = call.next_event()
            task = asyncio.ensure_future(read_or_take_the_result(await_form, future))
            make_window(task, future)
            await asyncio.sleep(0)  # the task now awaits the future
            await peer.push_event("PlayFinished", channel="ch-1", payload={"n": n})
            taken = await bounded(task)
            await peer.push_event("PlayFinished", channel="ch-1", payload={"n": f"after {n}"})
            read = [] if taken is None else [taken["payload"]["n"]]
            while not read or read[-1] != f"after {n}":
                read.append((await bounded(call.next_event()))["payload"]["n"])
            assert read == [n, f"after {n}"]
            assert (taken is not None) == (reader == "the task"), taken
            # An event that went back leaves no result in the future.
            assert future.cancelled() == (taken is None)
    finally:
        loop.set_task_factory(None)
    await peer.current.stasis_end("ch-1")
    assert (await bounded(call.next_event()))["kind"] == "StasisEnd"


@pytest.mark.parametrize("event_there", [True, False], ids=["after its event came", "before any event"])
@pytest.mark.parametrize("how", ["close", "throw", "drop"])
async def test_await_ended_by_hand_without_reading_leaves_the_events_to_the_next_reader(
        dialout_call, how, event_there):
    # A coroutine suspended on the future, driven by hand, not by a task, is
    # closed, has an exception thrown in, or is dropped, without having read
    # an event: whether or not the event had reached the future then, the
    # future is cancelled and takes nothing more, and the next reader gets
    # every event from the first on.
    peer, _client, call = dialout_call
    for round_ in range(5):
        future = call.next_event()
        coroutine = await_directly(future)
        waiter = coroutine.send(None)  # suspended on what the future's await waits on
        assert asyncio.isfuture(waiter) and not future.done()
        if event_there:
            await peer.push_event("PlayFinished", channel="ch-1", payload={"n": 0})
            await bounded(asyncio.wait({waiter}))
            assert not future.done()  # the event waits for the await to read it
        # How a bridge or a scheduler that drives a coroutine itself ends it.
        if how == "close":
            coroutine.close()
        elif how == "throw":
            with pytest.raises(ValueError):
                coroutine.throw(ValueError("given up"))
        else:
            del coroutine
            gc.collect()
        assert future.cancelled(), f"round {round_}"
        if not event_there:
            await peer.push_event("PlayFinished", channel="ch-1", payload={"n": 0})
        await peer.push_event("PlayFinished", channel="ch-1", payload={"n": 1})
        read = [(await bounded(call.next_event()))["payload"]["n"] for _ in range(2)]
        assert read == [0, 1], f"round {round_}"


async def test_future_awaited_by_two_tasks_gives_its_event_to_the_one_left(dialout_call):
    # One of two tasks awaiting the same future is cancelled in the window;
    # the other reads the event, so it is not given back as well.
    peer, _client, call = dialout_call
    future = call.next_event()
    cancelled = asyncio.ensure_future(await_directly(future))
    reading = asyncio.ensure_future(await_directly(future))
    when_its_wait_is_over(cancelled, cancelled.cancel)
    await asyncio.sleep(0)
    await peer.push_event("PlayFinished", channel="ch-1", payload={"n": 1})
    assert await bounded(reading) == {"kind": "PlayFinished", "payload": {"n": 1}}
    with pytest.raises(asyncio.CancelledError):
        await bounded(cancelled)
    assert future.result() == {"kind": "PlayFinished", "payload": {"n": 1}}
    await peer.push_event("PlayFinished", channel="ch-1", payload={"n": 2})
    assert await bounded(call.next_event()) == {"kind": "PlayFinished", "payload": {"n": 2}}


REFUSED_CALLS = [
    # Calls on the future that asyncio.Future refuses without changing it.
    pytest.param(lambda future: future.cancel(1, 2), id="cancel(1, 2)"),
    pytest.param(lambda future: future.cancel(bogus=1), id="cancel(bogus=1)"),
    pytest.param(lambda future: future.set_exception(42), id="set_exception(42)"),
]


def refusal(refused_call, future):
    """What refused_call(future) raises, by type; None when it raises nothing."""
    try:
        refused_call(future)
    except Exception as error:
        return type(error)
    return None


@pytest.mark.parametrize("event_there", [True, False], ids=["event kept back", "before any event"])
@pytest.mark.parametrize("refused_call", REFUSED_CALLS)
async def test_a_call_on_the_future_that_raises_leaves_its_read_as_it_was(dialout_call, refused_call, event_there):
    # A call on the future that raises, made while a task awaits it, with its
    # event kept back for the task (in the window before it resumes) or before
    # any event came: the call raises what it raises on a plain asyncio.Future,
    # the future stays pending, and the task still reads the event, once.
    peer, _client, call = dialout_call
    expected = refusal(refused_call, asyncio.get_running_loop().create_future())
    assert expected is TypeError
    for n in range(5):
        future = call.next_event()
        task = asyncio.ensure_future(await_directly(future))
        raised = []
        await asyncio.sleep(0)  # the task now awaits the future
        if event_there:
            when_its_wait_is_over(task, lambda: raised.append((refusal(refused_call, future), future.done())))
        else:
            raised.append((refusal(refused_call, future), future.done()))
        await peer.push_event("PlayFinished", channel="ch-1", payload={"n": n})
        assert await bounded(task, 3) == {"kind": "PlayFinished", "payload": {"n": n}}, f"round {n}"
        assert raised == [(expected, False)]
        await peer.push_event("PlayFinished", channel="ch-1", payload={"n": f"after {n}"})
        assert (await bounded(call.next_event()))["payload"]["n"] == f"after {n}"


# ---- references (debug interpreter only) ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
async def test_call_methods_do_not_grow_the_total_refcount(dialout_call):
    peer, client, call = dialout_call
    peer.always("get_var", Answer.ok({"value": "v"}))
    peer.always("command", Answer.ok({"a": [1, "b"]}))
    peer.always("reject", Answer.refuse("not_found", "x"))

    async def round_of_calls():
        for i in range(30):
            await call.answer()
            await call.answer_with(200, "OK", body="b")
            await call.drop("r", ban=True)
            await call.get_var("k")
            await call.get_header("h")
            await call.command("command", {"i": i})
            with pytest.raises(ControlError):
                await call.reject(486)
            with pytest.raises(TypeError):
                call.hangup(1)
            with pytest.raises(OverflowError):
                call.reject(70000)
            await client.command("command")
            await client.describe()
            await peer.push_event("Tick", channel="ch-1", payload={"i": i})
            reading = call.next_event()
            with pytest.raises(TypeError):
                reading.set_exception(42)  # refused, the read goes on
            await reading
        await asyncio.sleep(0.05)
        await call.progress()  # flushes references queued by worker threads
        peer.forget_records()

    await round_of_calls()
    gc.collect()
    before = sys.gettotalrefcount()
    await round_of_calls()
    gc.collect()
    after = sys.gettotalrefcount()
    # 360 calls: a leak of one reference per call would show as hundreds.
    assert after - before < 60, (before, after)
