"""The module's own TCP sockets send small frames at once (TCP_NODELAY): the
dial-out client's connection and every per-call connection the server
accepts. The option is read back from the module's sockets themselves, found
among this process's descriptors, not from the peer's side."""

import asyncio
import os
import socket

import tavrin_control

WAIT = 5


def tcp_sockets():
    """(local address, peer address or None, TCP_NODELAY) of every IPv4 TCP
    socket this process holds, each read through a duplicate of its
    descriptor."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            dup = os.dup(int(name))
        except OSError:
            continue  # closed meanwhile
        with socket.socket(fileno=dup) as sock:
            if sock.family != socket.AF_INET or sock.type != socket.SOCK_STREAM:
                continue
            try:
                peer = sock.getpeername()
            except OSError:
                peer = None  # a listener
            found.append((sock.getsockname(), peer, sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)))
    return found


async def test_the_dial_out_connection_has_nodelay(control_peer):
    client = tavrin_control.ControlClient("test-app", "secret", url=control_peer.url)
    try:
        await asyncio.wait_for(client.connect(), WAIT)
        # The peer runs in this process too: its side of the connection has
        # the peer's port as its own address, the module's has it as its peer's.
        ours = [nodelay for _, peer, nodelay in tcp_sockets() if peer == ("127.0.0.1", control_peer.port)]
        assert len(ours) == 1
        assert ours[0] != 0
    finally:
        client.close()


async def test_every_accepted_per_call_connection_has_nodelay(call_dialer):
    server = tavrin_control.ControlServer("test-app", "secret", "127.0.0.1:0")
    serving = None
    try:
        port = int((await asyncio.wait_for(server.bind(), WAIT)).rsplit(":", 1)[1])
        serving = asyncio.ensure_future(server.serve())
        dialed = [await call_dialer(f"ws://127.0.0.1:{port}/", authorization="Bearer secret") for _ in range(3)]
        # The dialers' sockets have the server's port as their peer's; the
        # module's accepted ones have it as their own, and a peer.
        accepted = [nodelay for local, peer, nodelay in tcp_sockets() if local[1] == port and peer is not None]
        assert len(accepted) == len(dialed)
        assert all(nodelay != 0 for nodelay in accepted)
    finally:
        server.close()
        if serving is not None:
            serving.cancel()
            await asyncio.gather(serving, return_exceptions=True)
