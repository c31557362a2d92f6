"""One recorded control connection: every inbound frame kept byte for byte,
commands answered from a script, events and raw frames pushed on cue, and the
connection dropped or closed on cue."""

from __future__ import annotations

import asyncio
import fcntl
import os
import socket
import struct
import termios
from typing import Any, Iterable

from websockets.asyncio.connection import Connection
from websockets.exceptions import ConnectionClosed
from websockets.protocol import Side

from .inbox import DEFAULT_TIMEOUT, Inbox
from .records import _ABSENT, Frame, UpgradeRequest, event_frame, stasis_start_payload
from .script import Script

# Bound on waiting for a Close handshake the other side may never finish.
CLOSE_TIMEOUT = 2.0


def raw_frame(opcode: int, data: bytes, masked: bool) -> bytes:
    """One final frame as it goes on the wire: masked as a client sends
    it, plain as a server does."""
    bit = 0x80 if masked else 0
    if len(data) < 126:
        head = struct.pack("!BB", 0x80 | opcode, bit | len(data))
    elif len(data) < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, bit | 126, len(data))
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, bit | 127, len(data))
    if not masked:
        return head + data
    key = os.urandom(4)
    repeated = (key * (len(data) // 4 + 1))[:len(data)]
    body = (int.from_bytes(data, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(data), "big")
    return head + key + body


def command_filter(verb: str | None):
    return lambda f: f.is_command and (verb is None or f.verb == verb)


class ControlConnection:
    """Runs on the websockets connection `ws`. `frames` and `sent` hold what
    came in and what went out; inbound frames also go to `shared_inbox`
    (the peer's inbox over all its connections) when given."""

    def __init__(self, ws: Connection, script: Script, request: UpgradeRequest | None,
                 shared_inbox: Inbox[Frame] | None = None, app: str = "") -> None:
        self.ws = ws
        self.script = script
        self.request = request
        self.app = app
        self.inbox: Inbox[Frame] = Inbox("frame")
        self._shared = shared_inbox
        self.sent: list[str | bytes] = []
        self.closed = asyncio.Event()
        self.close_frame_received = False
        self.close_code: int | None = None
        self.close_reason: str | None = None
        self.taken = False
        self._tasks: set[asyncio.Task] = set()

    @property
    def frames(self) -> list[Frame]:
        return self.inbox.items

    def commands(self, verb: str | None = None) -> list[Frame]:
        return [f for f in self.frames if command_filter(verb)(f)]

    # ---- the read loop ----

    async def run(self) -> None:
        """Reads until the connection ends, answering each command as the
        script says. Answers with a delay run as tasks of their own."""
        try:
            while True:
                message = await self.ws.recv()
                frame = Frame.received(self, message)
                self.inbox.add(frame)
                if self._shared is not None:
                    self._shared.add(frame)
                if frame.is_command:
                    answer = self.script.pick(frame)
                    if answer.delay:
                        self._spawn(answer.perform(self, frame))
                    else:
                        await answer.perform(self, frame)
        except ConnectionClosed:
            pass
        finally:
            rcvd = self.ws.protocol.close_rcvd
            self.close_frame_received = rcvd is not None
            self.close_code = rcvd.code if rcvd is not None else None
            self.close_reason = rcvd.reason if rcvd is not None else None
            for task in list(self._tasks):
                task.cancel()
            self.closed.set()

    def _spawn(self, coro) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    # ---- waiting for frames ----

    async def next_frame(self, timeout: float = DEFAULT_TIMEOUT) -> Frame:
        return await self.inbox.take(timeout=timeout)

    async def next_command(self, verb: str | None = None,
                           timeout: float = DEFAULT_TIMEOUT) -> Frame:
        return await self.inbox.take(command_filter(verb), timeout,
                                     f" (command verb={verb!r})")

    async def no_command(self, verb: str | None = None, within: float = 0.3) -> None:
        await self.inbox.absent(command_filter(verb), within)

    async def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        try:
            await asyncio.wait_for(self.closed.wait(), timeout)
        except TimeoutError:
            raise AssertionError(f"connection still open after {timeout}s") from None

    # ---- sending on cue ----

    async def send(self, frame: str | bytes) -> None:
        """Sends one message as it is (str: text, bytes: binary). A connection
        that has already ended drops it silently."""
        self.sent.append(frame)
        try:
            await self.ws.send(frame)
        except ConnectionClosed:
            pass

    async def push_event(self, event: str, *, channel: str | None = None,
                         app: str | None = None, call_id: str | None = None,
                         sip_call_id: str | None = None, payload: Any = _ABSENT) -> str:
        text = event_frame(event, channel=channel, app=app, call_id=call_id,
                           sip_call_id=sip_call_id, payload=payload)
        await self.send(text)
        return text

    async def stasis_start(self, channel: str | None, *, call_id: str | None = None,
                           sip_call_id: str | None = None, app: str | None = _ABSENT,
                           headers: dict[str, str] | None = None,
                           payload: dict | None = None) -> str:
        """Pushes a StasisStart; `app` defaults to the peer's application name
        (None leaves the key out), the SIP headers go into the payload."""
        return await self.push_event(
            "StasisStart", channel=channel, call_id=call_id, sip_call_id=sip_call_id,
            app=self.app if app is _ABSENT else app,
            payload=stasis_start_payload(headers, payload))

    async def stasis_end(self, channel: str, payload: Any = _ABSENT) -> str:
        return await self.push_event("StasisEnd", channel=channel, payload=payload)

    async def drop(self, *, wait: bool = True) -> None:
        """Ends the TCP connection at once, without a Close frame."""
        self.ws.transport.abort()
        if wait:
            await self.wait_closed(CLOSE_TIMEOUT + 1)

    def burst(self, texts: Iterable[str], *, end: str | None = None) -> None:
        """Writes `texts` as text frames in one TCP write, beneath the
        websockets library, and then ends the connection as `end` says:
        "close" puts a Close frame in the same write and closes TCP behind
        it, "reset" resets the connection, "drop" closes TCP without a Close
        frame; None leaves it open."""
        masked = self.ws.protocol.side is Side.CLIENT
        data = b"".join(raw_frame(0x1, text.encode("utf-8"), masked) for text in texts)
        if end == "close":
            data += raw_frame(0x8, struct.pack("!H", 1000), masked)
        self.ws.transport.write(data)
        if end is not None:
            self.end_tcp(end)

    def end_tcp(self, how: str) -> None:
        """Ends the TCP connection without a Close frame: "reset" with a
        reset (whatever is still unsent is discarded), otherwise with a FIN
        behind what has been written ("close" and "drop" alike)."""
        if how == "reset":
            sock = self.ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ws.transport.abort()
        else:
            self.ws.transport.close()

    async def wait_acknowledged(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Waits until the other side's kernel has acknowledged every byte
        written so far: nothing left in the transport's buffer nor in the
        socket's send queue."""
        sock = self.ws.transport.get_extra_info("socket")
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            if sock.fileno() < 0:
                raise AssertionError("the connection ended before the other side took everything")
            pending = self.ws.transport.get_write_buffer_size()
            if pending == 0:
                queued = bytearray(4)
                fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, queued)
                pending = struct.unpack("i", queued)[0]
            if pending == 0:
                return
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError(f"{pending} bytes still unacknowledged after {timeout}s")
            await asyncio.sleep(0.001)

    async def close(self, code: int = 1000, reason: str = "", *, wait: bool = True) -> None:
        """Sends a Close frame and waits (bounded) for the connection to end."""
        try:
            await asyncio.wait_for(self.ws.close(code, reason), CLOSE_TIMEOUT + 1)
        except TimeoutError:
            self.ws.transport.abort()
        if wait:
            await self.wait_closed(CLOSE_TIMEOUT + 1)
