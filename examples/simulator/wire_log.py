"""One printed line per WebSocket message in and out of the simulator."""

from __future__ import annotations

import sys
from typing import Any, Callable

Printer = Callable[[str], None]


def stdout_printer(line: str) -> None:
    print(line, file=sys.stdout, flush=True)


def show(message: str | bytes) -> str:
    if isinstance(message, bytes):
        return f"<{len(message)} binary bytes>"
    return message


class WireLog:
    """Stands in for a websockets connection: prints every message that
    `recv` returns ("in") and every message given to `send` ("out") under
    `label`, and hands everything else to the real connection."""

    def __init__(self, ws: Any, label: str, printer: Printer) -> None:
        self._ws = ws
        self._label = label
        self._print = printer

    async def recv(self) -> str | bytes:
        message = await self._ws.recv()
        self._print(f"{self._label} in  {show(message)}")
        return message

    async def send(self, message: str | bytes) -> None:
        self._print(f"{self._label} out {show(message)}")
        await self._ws.send(message)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._ws, name)
