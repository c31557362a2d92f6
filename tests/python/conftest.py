"""Shared fixtures: the scripted control peer, the per-call dialer and the
test certificates."""

import pytest

from peer import ControlPeer, dial_call, make_test_certs, openssl_available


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
