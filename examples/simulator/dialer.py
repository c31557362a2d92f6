"""The per-call dialer: what a `ControlServer` is dialled by. For each call
it opens one WebSocket to the application with the bearer token, pushes the
call's StasisStart as the first frame, answers the application's commands
through the `CallServer` and closes the connection when the call ends."""

from __future__ import annotations

import asyncio
import errno
import re
from typing import Any
from urllib.parse import urlsplit

from websockets.exceptions import InvalidHandshake, InvalidURI

from ._testpeer import peer
from .call_flow import CallServer, Channel, RunFailed
from .wire_log import Printer, WireLog, stdout_printer

LOOPBACK = frozenset({"127.0.0.1", "localhost"})

# What a refused upgrade's status most likely means here.
_REFUSAL_HINTS = {401: "the token was not accepted; --token sets it"}


def check_url(url: str) -> None:
    """Raises ValueError unless `url` is a ws:// URL on the loopback."""
    parts = urlsplit(url)
    if parts.scheme != "ws":
        rest = url.split("://", 1)[-1]
        example = f"ws://{rest}" + ("" if "/" in rest else "/")
        raise ValueError(f"the URL needs a ws:// scheme, e.g. {example} (not {url})")
    if parts.hostname not in LOOPBACK:
        raise ValueError(f"the simulator dials only 127.0.0.1 or localhost, not {url}")
    try:
        parts.port
    except ValueError as error:
        raise ValueError(f"{url}: {error}") from None


async def _connect(url: str, token: str, script: peer.Script, app: str) -> peer.DialedCall:
    """Dials one call's connection; every way that fails becomes RunFailed."""
    try:
        return await peer.dial_call(url, authorization=f"Bearer {token}", script=script,
                                    app=app)
    except peer.UpgradeRefused as refused:
        body = refused.body.decode(errors="replace").strip().splitlines()
        hint = _REFUSAL_HINTS.get(refused.status) or (body[0][:100] if body else "")
        detail = f" ({hint})" if hint else ""
        raise RunFailed(f"the upgrade to {url} was refused with HTTP {refused.status}"
                        f"{detail}") from None
    except TimeoutError:
        raise RunFailed(f"{url} took the connection but did not answer the upgrade "
                        f"within {peer.DEFAULT_TIMEOUT}s") from None
    except (InvalidHandshake, InvalidURI) as error:
        raise RunFailed(f"{url} did not answer as a WebSocket server: {error}") from None
    except OSError as error:
        if _refused(error):
            raise RunFailed(f"nothing is listening at {url} (connection refused)") from None
        raise RunFailed(f"cannot connect to {url}: {error.strerror or error}") from None


def _refused(error: OSError) -> bool:
    """Whether every address tried refused the connection. When a name has
    several addresses (localhost: ::1 and 127.0.0.1) and each one failed,
    asyncio raises one OSError whose text names each error number."""
    if isinstance(error, ConnectionRefusedError):
        return True
    numbers = set(re.findall(r"\[Errno (\d+)\]", str(error)))
    return error.errno is None and numbers == {str(errno.ECONNREFUSED)}


async def dial_calls(server: CallServer, url: str, *, token: str, calls: int = 1,
                     call_timeout: float = 30.0,
                     printer: Printer = stdout_printer) -> list[peer.DialedCall]:
    """Dials `url` once per call, one call after the other; each call must end
    within `call_timeout` seconds. Returns the connections, with the frames
    each one received. Raises RunFailed when a connection cannot be made or
    the application closes one before its call has ended."""
    check_url(url)
    dialled = []
    script = peer.Script()
    script.fallback = server.answer_for
    for number in range(1, calls + 1):
        label = f"call#{number}"
        call = await _connect(url, token, script, server.app)
        dialled.append(call)
        # Swapped in before the read loop takes its first message: the task
        # that runs it has been created but has not yet run.
        logged: Any = WireLog(call.ws, label, printer)  # stands in for the connection
        call.ws = logged
        setattr(call, "per_call", True)  # what call_flow looks at
        printer(f"{label} connected to {url}")
        try:
            channel = await server.start_call(call)
            await _wait_for_end(channel, call, label, call_timeout)
            await call.wait_closed(call_timeout)
        finally:
            if not call.closed.is_set():
                await call.drop()
            call.reader.cancel()
        printer(f"{label} closed")
    return dialled


async def _wait_for_end(channel: Channel, call: peer.DialedCall, label: str,
                        timeout: float) -> None:
    """Until the call has ended. A connection that the application closes
    first fails the run at once, unless the call's end is already on its way."""
    ended = asyncio.ensure_future(channel.ended.wait())
    closed = asyncio.ensure_future(call.closed.wait())
    try:
        await asyncio.wait([ended, closed], timeout=timeout,
                           return_when=asyncio.FIRST_COMPLETED)
        if channel.ended.is_set():
            return
        if not call.closed.is_set():
            raise TimeoutError
        if channel.ending:
            await asyncio.wait_for(channel.ended.wait(), timeout)
            return
        how = (f"with close code {call.close_code}" if call.close_frame_received
               else "without a Close frame")
        raise RunFailed(f"the application closed {label}'s connection {how} before "
                        f"the call ended")
    finally:
        ended.cancel()
        closed.cancel()
