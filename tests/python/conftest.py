"""Shared fixtures: the scripted control peer, the per-call dialer and the
test certificates; and the event loops the async tests run on."""

import asyncio

import pytest

from peer import ControlPeer, dial_call, make_test_certs, openssl_available

# The tests that run on uvloop too, the event loop many services run, by file
# (None: every async test of the file): events read exactly once around
# cancels, the order handlers start in, and closing clients and servers.
ON_UVLOOP = {
    "test_handler_order.py": None,
    "test_control_client_calls.py": {
        "test_next_event_yields_events_in_order_then_none",
        "test_cancelled_next_event_leaves_the_event_for_the_next_reader",
        "test_reads_given_up_while_events_stream_in_see_every_event_once_in_order",
        "test_an_event_in_the_window_of_a_cancel_is_read_exactly_once",
        "test_await_ended_by_hand_without_reading_leaves_the_events_to_the_next_reader",
        "test_future_awaited_by_two_tasks_gives_its_event_to_the_one_left",
    },
    "test_control_client_edges.py": {"test_frames_right_behind_the_resync_answer_reach_the_reattached_calls"},
    "test_control_client.py": {
        "test_close_stops_a_connected_client_for_good",
        "test_close_during_the_first_connect_ends_it_and_keeps_nothing",
        "test_async_with_binds_the_client_and_closes_it_on_the_way_out",
    },
    "test_control_client_run.py": {
        "test_close_before_a_call_arrives_means_no_dispatch",
        "test_close_between_the_handler_and_the_loop_closes_its_coroutine_unstarted",
        "test_close_and_shutdown_end_run_waiting_or_backing_off",
    },
    "test_control_server.py": {
        "test_close_before_a_call_means_no_dispatch",
        "test_async_with_closes_on_the_way_out_and_lets_errors_through",
        "test_a_cancelled_serve_keeps_the_listener_for_the_next",
    },
}


def _uvloop_factory():
    try:
        import uvloop
    except ImportError:
        pytest.skip("uvloop is not installed")
    return uvloop.new_event_loop()


def pytest_asyncio_loop_factories(config, item):
    """The loop of every async test: asyncio's own, and uvloop as a second
    parameter for the tests of ON_UVLOOP."""
    factories = {"asyncio": asyncio.new_event_loop}
    wanted = ON_UVLOOP.get(item.path.name, ())
    if wanted is None or getattr(item, "originalname", item.name) in wanted:
        factories["uvloop"] = _uvloop_factory
    return factories


def pytest_itemcollected(item):
    # A test renamed or removed would silently leave uvloop.
    wanted = ON_UVLOOP.get(item.path.name) or ()
    gone = sorted(name for name in wanted if not hasattr(getattr(item, "module", None), name))
    if gone:
        raise pytest.UsageError(f"conftest.ON_UVLOOP names tests that {item.path.name} does not have: {gone}")


@pytest.fixture
async def control_peer():
    """A started control server on 127.0.0.1 (free port) requiring the token
    "secret" and the subprotocol; stopped after the test."""
    peer = ControlPeer()
    await peer.start()
    try:
        yield peer
    finally:
        await peer.stop()


@pytest.fixture
async def make_peer():
    """Starts further peers with custom settings: `await make_peer(token=None)`;
    all are stopped after the test."""
    peers = []

    async def make(**settings):
        peer = ControlPeer(**settings)
        await peer.start()
        peers.append(peer)
        return peer

    try:
        yield make
    finally:
        for peer in peers:
            await peer.stop()


@pytest.fixture
async def call_dialer():
    """`await call_dialer(url, authorization=...)` dials like the call server
    does (see peer.dial_call); every connection left open is dropped after
    the test."""
    calls = []

    async def dial(url, **options):
        call = await dial_call(url, **options)
        calls.append(call)
        return call

    try:
        yield dial
    finally:
        for call in calls:
            if not call.closed.is_set():
                await call.drop()
            call.reader.cancel()


@pytest.fixture(scope="session")
def test_certs(tmp_path_factory):
    """The test CA and certificates (made once per run with openssl)."""
    if not openssl_available():
        pytest.skip("the openssl command is not available")
    return make_test_certs(tmp_path_factory.mktemp("certs"))
