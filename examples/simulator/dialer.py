"""The per-call dialer: what a `ControlServer` is dialled by. For each call
it opens one WebSocket to the application with the bearer token, pushes the
call's StasisStart as the first frame, answers the application's commands
through the `CallServer` and closes the connection when the call ends."""

from __future__ import annotations

import asyncio
from urllib.parse import urlsplit

from ._testpeer import peer
from .call_flow import CallServer
from .wire_log import Printer, WireLog, stdout_printer

LOOPBACK = frozenset({"127.0.0.1", "localhost"})


async def dial_calls(server: CallServer, url: str, *, token: str, calls: int = 1,
                     call_timeout: float = 30.0,
                     printer: Printer = stdout_printer) -> list[peer.DialedCall]:
    """Dials `url` once per call, one call after the other; each call must end
    within `call_timeout` seconds. Returns the connections, with the frames
    each one received."""
    if urlsplit(url).hostname not in LOOPBACK:
        raise ValueError(f"the simulator dials only 127.0.0.1 or localhost, not {url}")
    dialled = []
    script = peer.Script()
    script.fallback = server.answer_for
    for number in range(1, calls + 1):
        label = f"call#{number}"
        call = await peer.dial_call(url, authorization=f"Bearer {token}", script=script,
                                    app=server.app)
        dialled.append(call)
        # Swapped in before the read loop takes its first message: the task
        # that runs it has been created but has not yet run.
        call.ws = WireLog(call.ws, label, printer)
        call.per_call = True
        printer(f"{label} connected to {url}")
        try:
            channel = await server.start_call(call)
            await asyncio.wait_for(channel.ended.wait(), call_timeout)
            await call.wait_closed(call_timeout)
        finally:
            if not call.closed.is_set():
                await call.drop()
            call.reader.cancel()
        printer(f"{label} closed")
    return dialled
