"""The scripted control server: listens on 127.0.0.1, records every upgrade
request and frame, answers from a script, and can be stopped and started
again on the same port."""

from __future__ import annotations

import asyncio
import hmac
import ssl as ssl_module
from collections import deque
from typing import Any

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.http11 import Request, Response

from .connection import CLOSE_TIMEOUT, ControlConnection, command_filter
from .inbox import DEFAULT_TIMEOUT, Inbox
from .records import SUBPROTOCOL, Frame, UpgradeRequest
from .script import Answer, Script, Scripted, Upgrade


def bearer_token_matches(value: str | None, token: str) -> bool:
    """The server's token check: "Bearer " or "bearer ", then exactly the
    token; only tab and printable ASCII allowed in the value."""
    if not value or len(value) < 7:
        return False
    if any(not (c == "\t" or " " <= c <= "~") for c in value):
        return False
    if value[:7] not in ("Bearer ", "bearer "):
        return False
    return hmac.compare_digest(value[7:].encode(), token.encode())


class ControlPeer:
    """A control server for one test.

    `token`: the bearer token to require (None: no check). `require_subprotocol`:
    refuse an upgrade that does not offer "tavrin-control.v1" (HTTP 400).
    `ssl`: a server SSLContext, for wss. Upgrade answers queued with `upgrade()`
    are used once each, in order, then `default_upgrade`. `channels` is the
    list that the default `resync` reply carries; `hello_protocol` the
    "protocol" of the default `hello` reply."""

    def __init__(self, *, app: str = "test-app", token: str | None = "secret",
                 require_subprotocol: bool = True, ssl: ssl_module.SSLContext | None = None,
                 path: str = "/control/ws") -> None:
        self.app = app
        self.token = token
        self.require_subprotocol = require_subprotocol
        self.ssl = ssl
        self.path = path
        self.port: int | None = None
        self.channels: list[Any] = []
        self.hello_protocol = 1
        self.default_upgrade = Upgrade.accept()
        self.script = Script()
        self.script.always("hello", self._default_hello)
        self.script.always("resync", lambda _: Answer.ok({"channels": list(self.channels)}))
        self.requests: Inbox[UpgradeRequest] = Inbox("upgrade request")
        self.accepted: Inbox[ControlConnection] = Inbox("connection")
        self.inbox: Inbox[Frame] = Inbox("frame")
        self._upgrades: deque[Upgrade] = deque()
        self._server: Server | None = None
        self._release = asyncio.Event()

    def _default_hello(self, command: Frame) -> Answer:
        args = command.args if isinstance(command.args, dict) else {}
        return Answer.ok({"app": args.get("app", self.app), "protocol": self.hello_protocol,
                          "subprotocol": SUBPROTOCOL})

    # ---- scripting ----

    def answer(self, verb: str, *answers: Scripted) -> None:
        """Queue answers for the next commands with this verb (once each)."""
        self.script.answer(verb, *answers)

    def always(self, verb: str, answer: Scripted) -> None:
        """The answer for this verb once its queue is empty."""
        self.script.always(verb, answer)

    def upgrade(self, *answers: Upgrade) -> None:
        """Queue answers for the next upgrade requests (once each)."""
        self._upgrades.extend(answers)

    # ---- addresses ----

    def url_for(self, host: str = "127.0.0.1", path: str | None = None) -> str:
        assert self.port is not None, "peer not started"
        scheme = "wss" if self.ssl is not None else "ws"
        return f"{scheme}://{host}:{self.port}{self.path if path is None else path}"

    @property
    def url(self) -> str:
        return self.url_for()

    # ---- lifecycle ----

    async def start(self) -> ControlPeer:
        """Listens on 127.0.0.1, on a free port the first time and on that
        same port after a stop."""
        assert self._server is None, "peer already started"
        self._release = asyncio.Event()
        self._server = await serve(
            self._handle, "127.0.0.1", self.port or 0, ssl=self.ssl,
            process_request=self._process_request, process_response=self._process_response,
            compression=None, server_header=None, open_timeout=None, ping_interval=None,
            close_timeout=CLOSE_TIMEOUT, max_size=None)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self, how: str = "drop") -> None:
        """Stops listening and ends every connection: "drop" without a Close
        frame, "close" with one (code 1001). The port stays remembered."""
        if self._server is None:
            return
        server, self._server = self._server, None
        self._release.set()
        # The listener goes first: a client that reconnects at once when its
        # connection ends must find the port closed, not a server that is
        # shutting down (which would answer its upgrade with a 503). The
        # asyncio server closes its sockets at once; the websockets close
        # that follows runs as a task.
        server.server.close()
        server.close(close_connections=False)
        connections = [c for c in self.accepted.items if not c.closed.is_set()]
        for connection in connections:
            if how == "drop":
                await connection.drop()
            else:
                await connection.close(1001)
        try:
            await asyncio.wait_for(server.wait_closed(), CLOSE_TIMEOUT + 2)
        except TimeoutError:
            pass

    async def __aenter__(self) -> ControlPeer:
        return await self.start()

    async def __aexit__(self, *_exc: Any) -> None:
        await self.stop()

    # ---- the handshake ----

    def _refusal(self, request: Request) -> Upgrade | None:
        headers = request.headers
        if self.token is not None:
            first = next((v for k, v in headers.raw_items() if k.lower() == "authorization"),
                         None)
            if not bearer_token_matches(first, self.token):
                return Upgrade.answer_status(401, "unauthorized")
        if self.require_subprotocol:
            offered = UpgradeRequest("", "", "", list(headers.raw_items())).offered_subprotocols()
            if SUBPROTOCOL not in offered:
                return Upgrade.answer_status(400, "subprotocol tavrin-control.v1 required")
        return None

    async def _process_request(self, ws: ServerConnection, request: Request) -> Response | None:
        record = UpgradeRequest("GET", request.path, "HTTP/1.1", list(request.headers.raw_items()))
        choice = self._upgrades.popleft() if self._upgrades else self.default_upgrade
        if choice.kind == "accept":
            choice = self._refusal(request) or choice
        ws.peer_upgrade = choice
        ws.peer_request = record
        record.answer = {"accept": "101", "status": str(choice.status)}.get(choice.kind,
                                                                            choice.kind)
        self.requests.add(record)
        if choice.kind == "status":
            response = ws.respond(choice.status, choice.body)
            for name, value in choice.headers:
                response.headers[name] = value
            return response
        if choice.kind == "drop":
            ws.transport.abort()
            await ws.connection_lost_waiter
        elif choice.kind == "hang":
            released = asyncio.ensure_future(self._release.wait())
            await asyncio.wait([ws.connection_lost_waiter, released],
                               return_when=asyncio.FIRST_COMPLETED)
            released.cancel()
            ws.transport.abort()
            await ws.connection_lost_waiter
        return None

    def _process_response(self, ws: ServerConnection, request: Request,
                          response: Response) -> Response | None:
        choice: Upgrade = ws.peer_upgrade
        if choice.kind == "accept" and response.status_code == 101:
            if "Sec-WebSocket-Protocol" in response.headers:
                del response.headers["Sec-WebSocket-Protocol"]
            if choice.subprotocol is not None:
                response.headers["Sec-WebSocket-Protocol"] = choice.subprotocol
        return None

    async def _handle(self, ws: ServerConnection) -> None:
        connection = ControlConnection(ws, self.script, ws.peer_request, self.inbox, self.app)
        self.accepted.add(connection)
        await connection.run()

    # ---- waiting ----

    async def next_request(self, timeout: float = DEFAULT_TIMEOUT) -> UpgradeRequest:
        """The next upgrade request, whatever its answer."""
        return await self.requests.take(timeout=timeout)

    async def next_connection(self, timeout: float = DEFAULT_TIMEOUT) -> ControlConnection:
        """The next accepted connection."""
        return await self.accepted.take(timeout=timeout)

    async def next_frame(self, timeout: float = DEFAULT_TIMEOUT) -> Frame:
        """The next frame on any connection."""
        return await self.inbox.take(timeout=timeout)

    async def next_command(self, verb: str | None = None,
                           timeout: float = DEFAULT_TIMEOUT) -> Frame:
        """The next command (of this verb) on any connection; `frame.connection`
        says which."""
        return await self.inbox.take(command_filter(verb), timeout,
                                     f" (command verb={verb!r})")

    async def no_command(self, verb: str | None = None, within: float = 0.3) -> None:
        await self.inbox.absent(command_filter(verb), within)

    def forget_records(self) -> None:
        """Drops what the peer recorded (frames, requests): in reference
        counts they are the peer's own references, not the client's."""
        self.inbox.items.clear()
        self.requests.items.clear()
        for connection in self.connections:
            connection.inbox.items.clear()
            connection.sent.clear()

    def commands(self, verb: str | None = None) -> list[Frame]:
        return [f for f in self.inbox.items if command_filter(verb)(f)]

    @property
    def connections(self) -> list[ControlConnection]:
        return self.accepted.items

    @property
    def current(self) -> ControlConnection:
        """The latest connection that is still open."""
        for connection in reversed(self.accepted.items):
            if not connection.closed.is_set():
                return connection
        raise AssertionError("no open connection")

    # ---- cues on the current connection ----

    async def push_event(self, event: str, **fields: Any) -> str:
        return await self.current.push_event(event, **fields)

    async def stasis_start(self, channel: str | None, **fields: Any) -> str:
        return await self.current.stasis_start(channel, **fields)

    async def send_raw(self, frame: str | bytes) -> None:
        await self.current.send(frame)

    async def drop(self) -> None:
        await self.current.drop()

    async def close(self, code: int = 1000, reason: str = "") -> None:
        await self.current.close(code, reason)
