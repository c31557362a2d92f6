"""The simulated call server's side of every call: which reply each command
gets and which events follow it, and a scripted caller who keys in digits
after each prompt. Both roads (the dial-out control endpoint and the
per-call dialer) share one `CallServer`."""

from __future__ import annotations

import asyncio
import itertools
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

from ._testpeer import peer

# Every verb that the module sends about a call; anything else under module
# "sip" is refused as unsupported, as the server does.
CALL_VERBS = frozenset({
    "answer", "ring", "progress", "reject", "hangup", "drop", "refer", "accept_refer",
    "reject_refer", "complete_refer", "bridge", "unbridge", "replace_peer", "route", "dial",
    "cancel_dial", "set_header", "remove_header", "get_header", "play", "stop", "dtmf",
    "hold", "unhold", "stream_start", "stream_stop", "record_start", "record_stop",
    "set_var", "get_var",
})


class RunFailed(Exception):
    """The simulator cannot go on with its run; the message says why, in one line."""


@dataclass
class CallerScript:
    """How the simulated far end behaves.

    `digits`: one group of DTMF digits keyed in after each prompt has finished
    playing (the first group after the first prompt, and so on; no more
    groups, no more keys). `transfer_outcome`: "completed" or "failed", how a
    transfer the application asks for ends. `headers`: the SIP headers of each
    inbound INVITE. `step`: seconds between simulated happenings."""

    digits: list[str] = field(default_factory=lambda: ["7", "1"])
    transfer_outcome: str = "completed"
    headers: dict[str, str] = field(default_factory=lambda: {
        "From": "\"Ada\" <sip:+4930123456@carrier.example>;tag=8f2a",
        "To": "<sip:+4930999000@pbx.example>",
        "X-Campaign": "spring",
    })
    step: float = 0.05


@dataclass
class Channel:
    id: str
    call_id: str
    sip_call_id: str
    connection: Any
    headers: dict[str, str] = field(default_factory=dict)
    vars: dict[str, str] = field(default_factory=dict)
    state: str = "Ring"
    anchored: bool = False
    bridged_with: str | None = None
    prompts_finished: int = 0
    # Set once a reply that ends the call has gone out: its StasisEnd follows
    # at once, so the application may close the connection before it arrives.
    ending: bool = False
    ended: asyncio.Event = field(default_factory=asyncio.Event)


class Reaction(peer.Answer):
    """A reply followed by events: the reply goes out first, then `after`
    runs as a task of its own so that later commands are answered meanwhile."""

    def __init__(self, server: CallServer, reply: peer.Answer,
                 after: Callable[[], Awaitable[None]] | None = None) -> None:
        super().__init__("reaction")
        self.server = server
        self.reply = reply
        self.after = after

    async def perform(self, connection: Any, command: peer.Frame) -> None:
        await self.reply.perform(connection, command)
        if self.after is not None:
            self.server.spawn(self.after())


class CallServer:
    """The calls the simulator holds, keyed by channel id."""

    def __init__(self, app: str, caller: CallerScript) -> None:
        self.app = app
        self.caller = caller
        self.channels: dict[str, Channel] = {}
        self.log: list[str] = []  # a line per call-level happening, for the summary
        self._ids = itertools.count(1)
        self._tasks: set[asyncio.Task] = set()

    # ---- bookkeeping ----

    def spawn(self, coro: Awaitable[None]) -> None:
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def stop(self) -> None:
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)

    def note(self, line: str) -> None:
        self.log.append(line)

    def snapshots(self) -> list[dict[str, Any]]:
        """The live channels as `resync` lists them."""
        return [{"channel": c.id, "call_id": c.call_id, "sip_call_id": c.sip_call_id,
                 "state": c.state, "vars": dict(c.vars)} for c in self.channels.values()]

    def _new_id(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids)}"

    async def pause(self, steps: float = 1.0) -> None:
        await asyncio.sleep(self.caller.step * steps)

    # ---- events ----

    async def push(self, channel: Channel, event: str, payload: Any = None) -> None:
        await channel.connection.push_event(event, channel=channel.id,
                                            payload={} if payload is None else payload)

    async def start_call(self, connection: Any, *, outbound_to: str | None = None,
                         channel_id: str | None = None, anchored: bool = False) -> Channel:
        """A call reaches the application: StasisStart with the SIP headers."""
        number = next(self._ids)
        channel = Channel(channel_id or f"ch-{number}", f"call-{number}",
                          f"{number:04d}-sim@pbx.example", connection)
        if outbound_to is None:
            channel.headers = dict(self.caller.headers)
            payload = {"direction": "inbound", "headers": dict(channel.headers)}
        else:
            channel.state = "Up"
            channel.anchored = anchored
            channel.headers = {"To": f"<{outbound_to}>"}
            payload = {"direction": "outbound", "to": outbound_to,
                       "headers": dict(channel.headers)}
        self.channels[channel.id] = channel
        self.note(f"{channel.id}: call {payload['direction']}")
        await connection.push_event("StasisStart", channel=channel.id, app=self.app,
                                    call_id=channel.call_id, sip_call_id=channel.sip_call_id,
                                    payload=payload)
        return channel

    async def end_call(self, channel: Channel, cause: str) -> None:
        """The call leaves the application: StasisEnd, and on a per-call
        connection the connection closes with it."""
        if self.channels.get(channel.id) is not channel:
            return
        del self.channels[channel.id]
        channel.state = "Down"
        self.note(f"{channel.id}: ended ({cause})")
        await self.push(channel, "StasisEnd", {"cause": cause})
        channel.ended.set()
        if getattr(channel.connection, "per_call", False):
            await channel.connection.close(wait=False)

    # ---- answering commands ----

    def answer_for(self, command: peer.Frame) -> peer.Answer:
        """The script entry for every command the peer has no default for."""
        verb = command.verb if isinstance(command.verb, str) else ""
        args = command.args if isinstance(command.args, dict) else {}
        if verb == "describe":
            return peer.Answer.ok({"adapters": [
                {"module": "sip", "verbs": sorted(CALL_VERBS - {"set_var", "get_var"})
                 + ["originate"]}]})
        if verb == "originate":
            return self._originate(command, args)
        if command.module not in (None, "sip"):
            return peer.Answer.refuse("unsupported_verb", f"no module {command.module}")
        if verb not in CALL_VERBS:
            return peer.Answer.refuse("unsupported_verb", f"unknown verb {verb}")
        target = command.target if isinstance(command.target, dict) else {}
        channel_id = target.get("channel")
        channel = self.channels.get(channel_id) if isinstance(channel_id, str) else None
        if channel is None:
            return peer.Answer.refuse("not_found", "no such channel")
        handler = getattr(self, f"_on_{verb}")
        return handler(channel, args)

    def _ok(self, result: Any = None, after=None) -> Reaction:
        reply = peer.Answer.ok() if result is None else peer.Answer.ok(result)
        return Reaction(self, reply, after)

    # call control

    def _on_answer(self, ch: Channel, args: dict) -> peer.Answer:
        code = args.get("code", 200)
        if isinstance(code, int) and code >= 300:  # a final refusal ends the call
            ch.ending = True
            return self._ok(after=lambda: self.end_call(ch, f"answered {code}"))

        ch.anchored = args.get("anchor") is True

        async def after():
            ch.state = "Up"
            self.note(f"{ch.id}: answered" + (" (media anchored)" if ch.anchored else ""))
            await self.push(ch, "ChannelStateChange", {"state": "Up"})
        return self._ok(after=after)

    def _on_ring(self, ch: Channel, args: dict) -> peer.Answer:
        async def after():
            ch.state = "Ringing"
            await self.push(ch, "ChannelStateChange", {"state": "Ringing"})
        return self._ok(after=after)

    _on_progress = _on_ring

    def _ending(self, cause: str) -> Callable[[Channel, dict], peer.Answer]:
        def handler(ch: Channel, args: dict) -> peer.Answer:
            reason = args.get("reason")
            ch.ending = True
            return self._ok(after=lambda: self.end_call(ch, reason or cause))
        return handler

    def _on_hangup(self, ch, args):
        return self._ending("normal")(ch, args)

    def _on_reject(self, ch, args):
        return self._ending(f"rejected {args.get('code')}")(ch, args)

    def _on_drop(self, ch, args):
        return self._ending("dropped")(ch, args)

    def _on_cancel_dial(self, ch, args):
        return self._ok(after=lambda: self.push(ch, "DialFailed", {"reason": "cancelled"}))

    # transfers

    def _on_refer(self, ch: Channel, args: dict) -> peer.Answer:
        to = args.get("to", "")

        async def after():
            self.note(f"{ch.id}: transfer to {to}")
            for status, reason in ((100, "Trying"), (180, "Ringing")):
                await self.pause()
                await self.push(ch, "TransferProgress", {"status": status, "reason": reason})
            await self.pause()
            if self.caller.transfer_outcome == "completed":
                self.note(f"{ch.id}: transfer completed")
                await self.push(ch, "TransferCompleted", {"status": 200, "reason": "OK",
                                                          "to": to})
                await self.end_call(ch, "transferred")
            else:
                self.note(f"{ch.id}: transfer failed")
                await self.push(ch, "TransferFailed", {"status": 486, "reason": "Busy Here",
                                                       "to": to})
        return self._ok(after=after)

    def _on_accept_refer(self, ch, args):
        return self._ok()

    _on_reject_refer = _on_complete_refer = _on_accept_refer

    def _on_replace_peer(self, ch: Channel, args: dict) -> peer.Answer:
        leg = self._new_id("leg")
        return self._ok({"channel": ch.id, "replacement": leg, "target": args.get("target")},
                        after=lambda: self.push(ch, "PeerReplaced", {"leg_id": leg}))

    # bridging and routing

    def _on_bridge(self, ch: Channel, args: dict) -> peer.Answer:
        other = self.channels.get(args.get("with", ""))
        if other is None:
            return peer.Answer.refuse("not_found", "no such channel to bridge with")
        on_peer_hangup = args.get("on_peer_hangup", "hangup")
        ch.bridged_with = other.id
        other.bridged_with = ch.id

        async def after():
            self.note(f"{ch.id}: bridged with {other.id}")
            await self.push(ch, "ChannelBridged", {"with": other.id})
            await self.push(other, "ChannelBridged", {"with": ch.id})
            # The parties talk, then the far end of the other leg hangs up.
            await self.pause(6)
            await self.push(other, "ChannelHangupRequest", {"cause": "normal"})
            await self.end_call(other, "normal")
            ch.bridged_with = None
            if on_peer_hangup == "hold":
                await self.push(ch, "ChannelUnbridged", {"with": other.id,
                                                         "reason": "peer hung up"})
            else:
                await self.end_call(ch, "peer hung up")
        # The server's answer: both legs, whether media stays anchored, and
        # what happens to this leg when the other one hangs up.
        return self._ok({"channel": ch.id, "with": other.id, "call_id": ch.call_id,
                         "peer_call_id": other.call_id, "anchored": ch.anchored,
                         "on_peer_hangup": on_peer_hangup, "state": "bridging"},
                        after=after)

    def _on_unbridge(self, ch: Channel, args: dict) -> peer.Answer:
        other, ch.bridged_with = ch.bridged_with, None
        reason = args.get("reason")
        return self._ok({"channel": ch.id, "with": other, "reason": reason,
                         "state": "unbridged"},
                        after=lambda: self.push(ch, "ChannelUnbridged",
                                                {"with": other, "reason": reason}))

    def _on_route(self, ch: Channel, args: dict) -> peer.Answer:
        targets = args.get("targets")
        ch.ending = True
        return self._ok({"channel": ch.id, "state": "routing",
                         "targets": len(targets) if isinstance(targets, list) else 0},
                        after=lambda: self.end_call(ch, "routed"))

    def _on_dial(self, ch: Channel, args: dict) -> peer.Answer:
        # A target is a bare URI, or an object with "uri" or "aor" and options.
        targets = [t if isinstance(t, str) else t.get("uri") or t.get("aor") or ""
                   for t in args.get("targets", []) if isinstance(t, (str, dict))]
        branches = [{"leg_id": self._new_id("leg"),
                     "leg_sip_call_id": f"{self._new_id('b')}-sim@pbx.example",
                     "target": t} for t in targets]
        result: dict[str, Any] = {"channel": ch.id, "targets": len(targets),
                                  "strategy": args.get("strategy", "parallel"),
                                  "timeout": args.get("timeout", 30)}
        on_answer = args.get("on_answer")
        if on_answer is not None:
            result.update({"on_answer": on_answer, "group_id": self._new_id("grp"),
                           "total_timeout": args.get("timeout", 30),
                           "ringback": args.get("ringback"), "branches": branches})

        async def after():
            self.note(f"{ch.id}: dialling {len(branches)} branches")
            for branch in branches:
                await self.pause()
                await self.push(ch, "DialBranch", {**branch, "status": 180})
            if not branches:
                await self.push(ch, "DialFailed", {"reason": "no targets"})
                return
            # The last branch picks up; the others are cancelled.
            for branch in branches[:-1]:
                await self.push(ch, "DialBranchFailed", {"leg_id": branch["leg_id"],
                                                         "status": 487})
            await self.pause()
            winner = branches[-1]
            self.note(f"{ch.id}: answered by {winner['target']}")
            await self.push(ch, "DialAnswered", {"leg_id": winner["leg_id"],
                                                 "target": winner["target"]})
            if on_answer == "bridge":
                await self.push(ch, "ChannelBridged", {"with": winner["leg_id"]})
                await self.pause(6)
                await self.end_call(ch, "peer hung up")
        return self._ok(result, after=after)

    # headers and variables

    def _on_set_header(self, ch: Channel, args: dict) -> peer.Answer:
        ch.headers[str(args.get("name"))] = str(args.get("value"))
        return self._ok()

    def _on_remove_header(self, ch: Channel, args: dict) -> peer.Answer:
        ch.headers.pop(str(args.get("name")), None)
        return self._ok()

    def _on_get_header(self, ch: Channel, args: dict) -> peer.Answer:
        name = str(args.get("name"))
        return self._ok({"name": name, "value": ch.headers.get(name)})

    def _on_set_var(self, ch: Channel, args: dict) -> peer.Answer:
        ch.vars[str(args.get("key"))] = str(args.get("value"))
        return self._ok()

    def _on_get_var(self, ch: Channel, args: dict) -> peer.Answer:
        key = str(args.get("key"))
        return self._ok({"key": key, "value": ch.vars.get(key)})

    # media

    def _on_play(self, ch: Channel, args: dict) -> peer.Answer:
        what = next((str(args[k]) for k in ("file", "db_id", "tone", "url") if k in args),
                    "blob")
        playback = self._new_id("pb")

        async def after():
            self.note(f"{ch.id}: playing {what}")
            await self.push(ch, "PlayStarted", {"playback_id": playback, "media": what})
            await self.pause(2)
            if ch.id not in self.channels:
                return
            await self.push(ch, "PlayFinished", {"playback_id": playback,
                                                 "reason": "done"})
            await self._caller_keys_in(ch)
        return self._ok(after=after)

    async def _caller_keys_in(self, ch: Channel) -> None:
        """After each finished prompt the caller keys in the next group."""
        index = ch.prompts_finished
        ch.prompts_finished += 1
        if index >= len(self.caller.digits):
            return
        for digit in self.caller.digits[index]:
            await self.pause()
            if ch.id not in self.channels:
                return
            self.note(f"{ch.id}: caller pressed {digit}")
            await self.push(ch, "ChannelDtmfReceived", {"digit": digit, "duration_ms": 120})

    def _on_stop(self, ch: Channel, args: dict) -> peer.Answer:
        return self._ok(after=lambda: self.push(ch, "PlayFinished", {"reason": "stopped"}))

    def _on_dtmf(self, ch, args):
        return self._ok()

    _on_hold = _on_unhold = _on_dtmf

    def _on_stream_start(self, ch: Channel, args: dict) -> peer.Answer:
        event = "WsBridgeStarted" if args.get("mode") == "bridge" else "WsTeeStarted"
        return self._ok(after=lambda: self.push(ch, event, {"ws_uri": args.get("ws_uri")}))

    def _on_stream_stop(self, ch: Channel, args: dict) -> peer.Answer:
        event = "WsBridgeEnded" if args.get("mode") == "bridge" else "WsTeeEnded"
        return self._ok(after=lambda: self.push(ch, event, {}))

    def _on_record_start(self, ch: Channel, args: dict) -> peer.Answer:
        return self._ok({"channel": ch.id, "recording_id": self._new_id("rec")})

    def _on_record_stop(self, ch, args):
        return self._ok()

    # placing calls

    def _originate(self, command: peer.Frame, args: dict) -> peer.Answer:
        channel_id = args.get("channel")
        if not isinstance(channel_id, str) or not channel_id:
            return peer.Answer.refuse("bad_request", "originate needs a channel id")
        if channel_id in self.channels:
            return peer.Answer.refuse("conflict", f"channel {channel_id} exists")
        connection = command.connection
        if "aor" in args:
            contacts = [f"{args['aor']};contact={n}" for n in (1, 2)]
            result: dict[str, Any] = {
                "channel": channel_id, "group_id": self._new_id("grp"), "aor": args["aor"],
                "strategy": args.get("strategy", "parallel"),
                "total_timeout": args.get("total_timeout", 30),
                "branches": [{"aor": args["aor"], "leg_id": self._new_id("leg"),
                              "leg_sip_call_id": f"{self._new_id('b')}-sim@pbx.example",
                              "target": c} for c in contacts]}
            to = str(args["aor"])
        else:
            to = str(args.get("to", ""))
            result = {"channel": channel_id, "call_id": f"call-{channel_id}",
                      "sip_call_id": f"{channel_id}-sim@pbx.example"}

        async def after():
            # The far end rings for a moment, answers, and the new leg enters
            # the application like any call.
            await self.pause(2)
            await self.start_call(connection, outbound_to=to, channel_id=channel_id,
                                  anchored=args.get("media") is True)
        return self._ok(result, after=after)
