"""The dial-out control endpoint: what `ControlClient` connects to. The
scripted control peer checks the bearer token and the subprotocol and answers
`hello` and `resync`; the `CallServer` answers every other command, and once
the application has said `hello` the scripted inbound calls arrive, one after
the other."""

from __future__ import annotations

import asyncio
import errno
import itertools
from typing import Any

from ._testpeer import peer
from .call_flow import CallServer, RunFailed
from .wire_log import Printer, WireLog, stdout_printer


class _CurrentConnection:
    """Where a dial-out call's events go: whichever control connection is
    open now, so that a call survives the application reconnecting."""

    per_call = False

    def __init__(self, endpoint: ControlEndpoint) -> None:
        self._endpoint = endpoint

    async def push_event(self, event: str, **fields: Any) -> str | None:
        try:
            connection = self._endpoint.current
        except AssertionError:
            return None  # no application connected: the event is lost, as on a real server
        return await connection.push_event(event, **fields)


class ControlEndpoint(peer.ControlPeer):
    """Listens on 127.0.0.1:`port` (0: a free port) at "/control/ws".
    `calls`: how many inbound calls to play after the first `hello`.
    `done` is set once all of them have ended."""

    def __init__(self, server: CallServer, *, token: str, calls: int = 1, port: int = 0,
                 printer: Printer = stdout_printer) -> None:
        super().__init__(app=server.app, token=token)
        self.port = port or None
        self.server = server
        self.calls = calls
        self.done = asyncio.Event()
        self._print = printer
        self._numbers = itertools.count(1)
        self._flow: asyncio.Task | None = None
        self.script.fallback = server.answer_for
        self.script.always("resync", lambda _: peer.Answer.ok({"channels": server.snapshots()}))
        self.script.always("hello", self._hello)

    def _hello(self, command: peer.Frame) -> peer.Answer:
        args = command.args if isinstance(command.args, dict) else {}
        if args.get("protocol") != self.hello_protocol:
            return peer.Answer.refuse("unsupported_version",
                                      f"protocol {args.get('protocol')} is not spoken here")
        if self._flow is None:
            self._flow = asyncio.ensure_future(self._play_calls())
        return self._default_hello(command)

    async def _play_calls(self) -> None:
        await self.server.pause(2)
        events = _CurrentConnection(self)
        for _ in range(self.calls):
            channel = await self.server.start_call(events)
            await channel.ended.wait()
        self.done.set()

    async def start(self) -> ControlEndpoint:
        """Listens; a port that cannot be had raises RunFailed."""
        where = f"port {self.port} on 127.0.0.1" if self.port else "a free port on 127.0.0.1"
        try:
            await super().start()
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                raise RunFailed(f"{where} is in use") from None
            raise RunFailed(f"cannot listen on {where}: {error.strerror or error}") from None
        return self

    async def _process_request(self, ws, request):
        response = await super()._process_request(ws, request)
        record = getattr(ws, "peer_request")  # set by the peer's upgrade check
        self._print(f"upgrade {record.method} {record.path} -> {record.answer}")
        return response

    async def _handle(self, ws) -> None:
        label = f"control#{next(self._numbers)}"
        # The wire log stands in for the connection it wraps.
        logged: Any = WireLog(ws, label, self._print)
        connection = peer.ControlConnection(logged, self.script, getattr(ws, "peer_request"),
                                            self.inbox, self.app)
        self.accepted.add(connection)
        await connection.run()
        self._print(f"{label} closed")

    async def stop(self, how: str = "close") -> None:
        if self._flow is not None:
            self._flow.cancel()
        await self.server.stop()
        await super().stop(how)
