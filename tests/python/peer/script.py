"""How the peer answers: per-verb scripts of command answers, and the answer
to a WebSocket upgrade request."""

from __future__ import annotations

import asyncio
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Union

from .records import _ABSENT, Frame, SUBPROTOCOL, reply_error, reply_ok


class Answer:
    """What to do with one command. Build with the constructors below; every
    one takes `delay` (seconds before acting; later commands are answered
    meanwhile)."""

    def __init__(self, kind: str, *, delay: float = 0.0, **fields: Any) -> None:
        self.kind = kind
        self.delay = delay
        self.fields = fields

    def __repr__(self) -> str:
        return f"Answer.{self.kind}({self.fields!r})"

    @classmethod
    def ok(cls, result: Any = _ABSENT, *, delay: float = 0.0,
           then: tuple[str, ...] = ()) -> Answer:
        """An "ok" reply; without `result` the reply has no "result" key
        (`None` sends "result": null). `then`: texts sent right after the
        reply, with nothing awaited in between but the sends (events a
        server pushes at that moment)."""
        return cls("ok", delay=delay, result=result, then=tuple(then))

    @classmethod
    def refuse(cls, code: str, message: str = "refused", *, delay: float = 0.0,
               then: tuple[str, ...] = ()) -> Answer:
        """An "error" reply with the error body {"code", "message"}; `then`
        as for `ok`."""
        return cls("refuse", delay=delay, code=code, message=message, then=tuple(then))

    @classmethod
    def error_without_body(cls, *, delay: float = 0.0) -> Answer:
        """An "error" reply that has no "error" key."""
        return cls("refuse", delay=delay, code=None, message="", then=())

    @classmethod
    def burst(cls, result: Any = _ABSENT, *, then: tuple[str, ...] = (),
              end: str | None = None) -> Answer:
        """An "ok" reply and `then` in one TCP write, and the connection
        ended behind them as `end` says (see ControlConnection.burst)."""
        return cls("burst", result=result, then=tuple(then), end=end)

    @classmethod
    def silence(cls) -> Answer:
        """No reply at all."""
        return cls("silence")

    @classmethod
    def raw(cls, frame: str | bytes | Callable[[Frame], str | bytes], *,
            delay: float = 0.0) -> Answer:
        """Send this text (bytes: a binary message) instead of a reply; a
        callable is given the command frame and returns what to send."""
        return cls("raw", delay=delay, frame=frame)

    @classmethod
    def drop(cls, *, delay: float = 0.0) -> Answer:
        """End the TCP connection without a Close frame."""
        return cls("drop", delay=delay)

    @classmethod
    def close(cls, code: int = 1000, reason: str = "", *, delay: float = 0.0) -> Answer:
        """Send a Close frame and end the connection."""
        return cls("close", delay=delay, code=code, reason=reason)

    async def perform(self, connection: Any, command: Frame) -> None:
        if self.delay:
            await asyncio.sleep(self.delay)
        kind, f = self.kind, self.fields
        if kind == "ok":
            await connection.send(reply_ok(command.id, f["result"]))
        elif kind == "refuse":
            await connection.send(reply_error(command.id, f["code"], f["message"]))
        elif kind == "burst":
            connection.burst((reply_ok(command.id, f["result"]), *f["then"]), end=f["end"])
            return
        elif kind == "raw":
            frame = f["frame"]
            await connection.send(frame(command) if callable(frame) else frame)
        elif kind == "drop":
            await connection.drop(wait=False)
        elif kind == "close":
            await connection.close(f["code"], f["reason"], wait=False)
        for text in f.get("then", ()):
            await connection.send(text)


# A scripted answer is an Answer or a callable that makes one from the command.
Scripted = Union[Answer, Callable[[Frame], Answer]]


class Script:
    """Answers by verb. Answers queued with `answer` are used once each, in
    order; once a verb's queue is empty its default (`always`) answers, and
    without one the fallback (an "ok" reply without result)."""

    def __init__(self) -> None:
        self._queued: dict[str, deque[Scripted]] = {}
        self._defaults: dict[str, Scripted] = {}
        self.fallback: Scripted = Answer.ok()

    def answer(self, verb: str, *answers: Scripted) -> None:
        self._queued.setdefault(verb, deque()).extend(answers)

    def always(self, verb: str, answer: Scripted) -> None:
        self._defaults[verb] = answer

    def pick(self, command: Frame) -> Answer:
        verb = command.verb if isinstance(command.verb, str) else ""
        queue = self._queued.get(verb)
        if queue:
            scripted = queue.popleft()
        else:
            scripted = self._defaults.get(verb, self.fallback)
        return scripted(command) if callable(scripted) else scripted


@dataclass(frozen=True)
class Upgrade:
    """The answer to one upgrade request: accept with a subprotocol (or none),
    answer an HTTP status with a body, end the TCP connection, or hold the
    request unanswered until the peer stops."""

    kind: str
    subprotocol: str | None = SUBPROTOCOL
    status: int = 0
    body: str = ""
    headers: tuple[tuple[str, str], ...] = ()

    @classmethod
    def accept(cls, subprotocol: str | None = SUBPROTOCOL) -> Upgrade:
        return cls("accept", subprotocol=subprotocol)

    @classmethod
    def answer_status(cls, status: int, body: str = "",
                      headers: tuple[tuple[str, str], ...] = ()) -> Upgrade:
        return cls("status", status=status, body=body, headers=tuple(headers))

    @classmethod
    def drop(cls) -> Upgrade:
        return cls("drop")

    @classmethod
    def hang(cls) -> Upgrade:
        return cls("hang")
