"""The other direction: dial an application's per-call listener the way the
call server does, with an Authorization header of the test's choice, or send
raw bytes for malformed upgrade requests."""

from __future__ import annotations

import asyncio
import base64
import os
from dataclasses import dataclass
from typing import Any, Iterable

from websockets.asyncio.client import ClientConnection, connect
from websockets.exceptions import InvalidStatus
from websockets.headers import parse_subprotocol

from .connection import CLOSE_TIMEOUT, ControlConnection
from .inbox import DEFAULT_TIMEOUT
from .records import SUBPROTOCOL, UpgradeRequest
from .script import Script


class UpgradeRefused(Exception):
    """The listener answered the upgrade with a status other than 101."""

    def __init__(self, status: int, headers: list[tuple[str, str]], body: bytes) -> None:
        super().__init__(f"upgrade answered with HTTP {status}: {body!r}")
        self.status = status
        self.headers = headers
        self.body = body


class _RecordingClientConnection(ClientConnection):
    """Takes whatever subprotocol the answer names, offered or not, so that a
    test can look at it instead of the handshake failing."""

    def __init__(self, protocol: Any, *args: Any, **kwargs: Any) -> None:
        def any_subprotocol(headers):
            values = sum((parse_subprotocol(v) for v in headers.get_all("Sec-WebSocket-Protocol")), [])
            return values[0] if values else None
        protocol.process_subprotocol = any_subprotocol
        super().__init__(protocol, *args, **kwargs)


class DialedCall(ControlConnection):
    """One per-call connection that the test dialed. `response` is the 101
    answer (status, headers in order); `subprotocol` what it named; `reader`
    the task of its read loop."""

    reader: asyncio.Task

    @property
    def response_headers(self) -> list[tuple[str, str]]:
        return list(self.ws.response.headers.raw_items())

    @property
    def subprotocol(self) -> str | None:
        return self.ws.response.headers.get("Sec-WebSocket-Protocol")


async def dial_call(url: str, *, authorization: str | None,
                    subprotocols: Iterable[str] | None = (SUBPROTOCOL,),
                    headers: Iterable[tuple[str, str]] = (), script: Script | None = None,
                    app: str = "test-app", ssl: Any = None,
                    timeout: float = DEFAULT_TIMEOUT) -> DialedCall:
    """Opens a WebSocket to `url` with "Authorization: <authorization>" (None:
    no such header) plus `headers`, offering `subprotocols`. Commands on it
    are answered from `script` (default: "ok" without result); the read loop
    runs as a task until the connection ends. A non-101 answer raises
    `UpgradeRefused`."""
    extra = [] if authorization is None else [("Authorization", authorization)]
    extra += list(headers)
    try:
        ws = await connect(
            url, additional_headers=extra, subprotocols=list(subprotocols or []) or None,
            compression=None, user_agent_header=None, proxy=None, open_timeout=timeout,
            ping_interval=None, close_timeout=CLOSE_TIMEOUT, max_size=None, ssl=ssl,
            create_connection=_RecordingClientConnection)
    except InvalidStatus as refused:
        response = refused.response
        raise UpgradeRefused(response.status_code, list(response.headers.raw_items()),
                             bytes(response.body)) from None
    request = UpgradeRequest("GET", ws.request.path, "HTTP/1.1",
                             list(ws.request.headers.raw_items()))
    call = DialedCall(ws, script or Script(), request, app=app)
    call.reader = asyncio.get_running_loop().create_task(call.run())
    return call


# ---- raw HTTP, for requests that a WebSocket library would not send ----

def upgrade_request(path: str = "/", *, host: str = "127.0.0.1",
                    headers: Iterable[tuple[str, str]] = (), upgrade: bool = True) -> bytes:
    """An HTTP/1.1 GET with the standard upgrade headers (unless `upgrade` is
    false) followed by `headers` as given, byte for byte (latin-1)."""
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}"]
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                  "Sec-WebSocket-Version: 13"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


@dataclass
class RawResponse:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: bytes
    raw: bytes

    def header(self, name: str) -> str | None:
        wanted = name.lower()
        return next((v for k, v in self.headers if k.lower() == wanted), None)


async def raw_exchange(port: int, request: bytes, *, host: str = "127.0.0.1",
                       timeout: float = DEFAULT_TIMEOUT) -> RawResponse | None:
    """Sends `request` as it is and reads the HTTP answer: its head, then a
    body of Content-Length bytes, or up to the end of the stream when there
    is no Content-Length and the status is not 101. Returns None when the
    other side closes without answering. Every read is bounded by `timeout`."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    try:
        writer.write(request)
        await writer.drain()
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        except asyncio.IncompleteReadError as partial:
            if not partial.partial:
                return None
            raise AssertionError(f"incomplete HTTP answer: {partial.partial!r}") from None
        lines = head.decode("latin-1").split("\r\n")
        _version, status, *reason = lines[0].split(" ", 2)
        pairs = [tuple(line.split(":", 1)) for line in lines[1:] if line]
        parsed = [(name, value.strip()) for name, value in pairs]
        response = RawResponse(int(status), reason[0] if reason else "", parsed, b"", head)
        length = response.header("Content-Length")
        if length is not None:
            response.body = await asyncio.wait_for(reader.readexactly(int(length)), timeout)
        elif response.status != 101:
            response.body = await asyncio.wait_for(reader.read(), timeout)
        response.raw = head + response.body
        return response
    finally:
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), CLOSE_TIMEOUT)
        except (TimeoutError, OSError):
            pass
