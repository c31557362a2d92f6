"""What the peer records: upgrade requests and frames, exactly as received."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

SUBPROTOCOL = "tavrin-control.v1"


@dataclass
class UpgradeRequest:
    """One WebSocket upgrade request. `headers` holds every header as
    (name, value) in the order and spelling in which it arrived."""

    method: str
    path: str
    protocol: str
    headers: list[tuple[str, str]]
    answer: str = ""  # what the peer did with it, e.g. "101" or "401"
    taken: bool = field(default=False, repr=False)

    def names(self) -> list[str]:
        return [name for name, _ in self.headers]

    def header_all(self, name: str) -> list[str]:
        wanted = name.lower()
        return [value for key, value in self.headers if key.lower() == wanted]

    def header(self, name: str) -> str | None:
        """The first value of a header (names compared without case)."""
        values = self.header_all(name)
        return values[0] if values else None

    def offered_subprotocols(self) -> list[str]:
        offered = []
        for value in self.header_all("Sec-WebSocket-Protocol"):
            offered += [item.strip() for item in value.split(",") if item.strip()]
        return offered


@dataclass
class Frame:
    """One inbound WebSocket message. `raw` holds its bytes exactly; for a text
    message `text` is the same bytes decoded, and `data` the parsed JSON (None
    with `json_error` set when the text is not JSON)."""

    connection: Any
    raw: bytes
    binary: bool
    text: str | None = None
    data: Any = None
    json_error: str | None = None
    taken: bool = field(default=False, repr=False)

    @classmethod
    def received(cls, connection: Any, message: str | bytes) -> Frame:
        if isinstance(message, bytes):
            return cls(connection, bytes(message), True)
        frame = cls(connection, message.encode("utf-8"), False, text=message)
        try:
            frame.data = json.loads(message)
        except ValueError as error:
            frame.json_error = str(error)
        return frame

    def _get(self, key: str) -> Any:
        return self.data.get(key) if isinstance(self.data, dict) else None

    @property
    def keys(self) -> list[str]:
        """Top-level keys in the order in which they arrived."""
        return list(self.data) if isinstance(self.data, dict) else []

    @property
    def type(self) -> Any:
        return self._get("type")

    @property
    def id(self) -> Any:
        return self._get("id")

    @property
    def verb(self) -> Any:
        return self._get("verb")

    @property
    def module(self) -> Any:
        return self._get("module")

    @property
    def target(self) -> Any:
        return self._get("target")

    @property
    def args(self) -> Any:
        return self._get("args")

    @property
    def is_command(self) -> bool:
        return self.type == "command"


def dumps(value: Any) -> str:
    """Compact JSON, keys in the order given, non-ASCII kept as UTF-8."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


_ABSENT = object()


def reply_ok(command_id: Any, result: Any = _ABSENT) -> str:
    frame = {"id": command_id, "type": "reply", "status": "ok"}
    if result is not _ABSENT:
        frame["result"] = result
    return dumps(frame)


def reply_error(command_id: Any, code: str | None = None, message: str = "") -> str:
    """A refusal; with `code` None the reply has no error body at all."""
    frame: dict[str, Any] = {"id": command_id, "type": "reply", "status": "error"}
    if code is not None:
        frame["error"] = {"code": code, "message": message}
    return dumps(frame)


def event_frame(
    event: str,
    *,
    channel: str | None = None,
    app: str | None = None,
    call_id: str | None = None,
    sip_call_id: str | None = None,
    payload: Any = _ABSENT,
) -> str:
    """An event frame; keys left out when not given."""
    frame: dict[str, Any] = {"type": "event", "event": event}
    for key, value in (("channel", channel), ("app", app), ("call_id", call_id),
                       ("sip_call_id", sip_call_id)):
        if value is not None:
            frame[key] = value
    if payload is not _ABSENT:
        frame["payload"] = payload
    return dumps(frame)


def stasis_start_payload(headers: dict[str, str] | None, payload: dict | None) -> dict:
    """A StasisStart payload: the given payload with the call's SIP headers
    under "headers"."""
    result = dict(payload or {})
    if headers is not None:
        result["headers"] = dict(headers)
    return result
