"""Asyncio control of telephone calls on a SIP call server through its
WebSocket control plane."""

from asyncio import Future
from collections.abc import Callable, Sequence
from typing import Any, Literal, Self, TypeVar, final, overload

__all__ = ["ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final",
           "transfer_outcome"]

# An event as `Call.next_event()` returns it: {"kind": name, "payload": payload}.
# Private, as every name below that starts with "_": the module itself has no
# such name.
_Event = dict[str, Any]

# Every awaitable method returns an asyncio.Future of the running loop (the
# one of next_event() is of a subclass of it), so what a future offers, from
# done() to asyncio.wait(), works on it.
_Done = Future[tuple[()]]

# Handlers are plain or async: whatever they return is awaited if it is
# awaitable and otherwise dropped.
_CallHandler = TypeVar("_CallHandler", bound=Callable[[Call], object])
_AppEventHandler = TypeVar("_AppEventHandler", bound=Callable[[str, Any], object])

# Texts that name one of a few values. Those the module compares exactly are
# listed as it accepts them; those it compares after folding ASCII capitals
# ("Parallel", "TEE") are listed in the lower-case form that goes on the wire.
_Privacy = Literal["allowed", "restricted"]
_OnPeerHangup = Literal["hangup", "hold"]
_OnAnswer = Literal["connect", "bridge"]
_Strategy = Literal["parallel", "sequential"]
_StreamMode = Literal["tee", "bridge"]
_StreamDirection = Literal["both", "caller", "callee"]
_RecordDirection = Literal["ingress", "egress", "both"]
_RecordChannels = Literal["mono", "stereo"]
_Forever = Literal["inf"]

# route() takes any sequence but a str, which it refuses with TypeError. As a
# str is a Sequence[str], the targets are typed as the lists and tuples an
# application writes: two overloads, so that a list literal that mixes both
# kinds of target and a list[str] or list[dict] made earlier (a list is
# invariant) all match.
_RouteTarget = str | dict[str, Any]

class ControlError(Exception):
    """Raised when a control command is rejected by the server (with a stable .code,
    such as 'not_found') or when the control connection fails (.code is None)."""
    # The refusal's wire name ("not_found", ...), or None for a closed
    # connection or a timeout. Absent on errors made while the interpreter
    # shuts down.
    code: str | None

@final
class Call:
    """A handed-over SIP call. Async methods return awaitables."""
    @property
    def channel_id(self) -> str:
        """The call's channel id, by which the server's events and commands name it."""
    @property
    def call_id(self) -> str | None:
        """The server's call id, or None when the StasisStart had none."""
    @property
    def sip_call_id(self) -> str | None:
        """The SIP Call-ID, or None when the StasisStart had none."""
    @property
    def app(self) -> str | None:
        """The application name of the StasisStart; None for a re-attached call."""
    @property
    def is_reattached(self) -> bool:
        """True for a call handed to on_call again after a reconnect's resync."""
    # The server sends a JSON object, or nothing, with a call's arrival, and a
    # re-attached call's payload is its snapshot dict; any other JSON value
    # would be handed on unchanged.
    @property
    def payload(self) -> dict[str, Any] | None:
        """The StasisStart's payload (None for none); for a re-attached call, the server's
        snapshot of it, a dict with call_id, channel, sip_call_id, state and vars. Each
        read gives a new object: changing it changes nothing in the call."""
    def answer(self) -> _Done:
        """Answer the call; nothing is anchored (answer_anchored() anchors its media on the
        media engine, where prompts and recordings run)."""
    def answer_with(self, code: int, reason: str | None = None, body: str | None = None,
                    content_type: str | None = None) -> _Done:
        """Answer with the given SIP status code, and the reason phrase, body and content
        type when given."""
    def answer_anchored(self, profile: str | None = None, ws_uri: str | None = None) -> _Done:
        """Answer the parked call and anchor its media on the media engine in one act.

        profile names a media profile on the server; ws_uri overrides that profile's
        WebSocket bridge URI for this call."""
    def ring(self, reason: str | None = None) -> _Done:
        """Send 180 Ringing: alerting only, no early media."""
    def progress(self) -> _Done:
        """Send the call's progress (early-media) step, which is kept apart from ringing."""
    def reject(self, code: int, reason: str | None = None) -> _Done:
        """Refuse the un-answered call with the given SIP status code (403, 486, ...) and
        reason phrase."""
    def hangup(self, reason: str | None = None) -> _Done:
        """End the call; the reason is sent as given."""
    def drop(self, reason: str | None = None, *, ban: bool = False) -> _Done:
        """Abandon an un-answered call with nothing on the wire (no final response, no CANCEL).

        The reason is for the server's log and call record only; ban=True scores the
        caller's source address toward the server's automatic ban."""
    def cancel_dial(self, reason: str | None = None) -> _Done:
        """Give up the dial ringing for this call and leave the caller alone."""
    def refer(self, to: str) -> _Done:
        """Blind transfer: send the far party a REFER to `to`. Zero or more
        TransferProgress events follow, then exactly one TransferCompleted or
        TransferFailed (see is_transfer_final)."""
    def transfer(self, to: str) -> _Done:
        """Blind-transfer alias for refer: send the far party a REFER to `to`."""
    def accept_refer(self, target: str | None = None, next_hop: str | None = None,
                     mode: str | None = None, profile: str | None = None, *,
                     aor: str | None = None, from_uri: str | None = None,
                     from_display: str | None = None, p_asserted_identity: str | None = None,
                     privacy: _Privacy | None = None, headers: dict[str, str] | None = None,
                     timeout: int | None = None, number_policy: str | None = None,
                     format: str | None = None) -> _Done:
        """Accept a pending inbound REFER (surfaced as a TransferRequested event) and run
        the transfer: target overrides the Refer-To URI, aor names the target by its
        address-of-record instead, mode is "terminate" or "transparent", and the
        identity arguments are those dial takes, for the leg the transfer dials.

        mode="controller" is the transfer the application carries out itself: the
        server answers 202 and dials nothing; the application moves the parties and
        reports with complete_refer. That form takes timeout only."""
    def reject_refer(self, code: int, reason: str | None = None) -> _Done:
        """Reject a pending inbound REFER with a final non-2xx status."""
    def complete_refer(self, code: int, reason: str | None = None) -> _Done:
        """Report how a transfer accepted with mode="controller" went: code (a 2xx for a
        transfer that succeeded) and reason go into the NOTIFY that ends the
        referrer's subscription."""
    def bridge(self, with_channel: str, on_peer_hangup: _OnPeerHangup | None = None) -> Future[Any]:
        """Join this call to another leg that the application owns; this call keeps its
        media session. with_channel is sent as "with" (a Python keyword);
        on_peer_hangup is "hangup" or "hold". Resolves to the reply's result."""
    def unbridge(self, reason: str | None = None) -> Future[Any]:
        """Break this call's bridge; both legs stay answered, owned and held. reason is
        carried on the ChannelUnbridged events. Resolves to the reply's result."""
    def replace_peer(self, target: str | None = None, next_hop: str | None = None,
                     replace_a_leg: bool | None = None, profile: str | None = None,
                     timeout: int | None = None, *, aor: str | None = None,
                     from_uri: str | None = None, from_display: str | None = None,
                     p_asserted_identity: str | None = None, privacy: _Privacy | None = None,
                     headers: dict[str, str] | None = None, number_policy: str | None = None,
                     format: str | None = None) -> Future[Any]:
        """Replace one leg of this answered call with a freshly dialled target, with no
        REFER; the replaced leg stays up while the target rings. Wait for PeerReplaced
        or ReplaceFailed for the outcome. Resolves to the reply's result."""
    # strategy defaults to "sequential"; any text is sent as given.
    @overload
    def route(self, targets: list[_RouteTarget] | tuple[_RouteTarget, ...], strategy: str = ...,
              headers: dict[str, str] | None = None) -> Future[Any]:
        """Un-park this controlled call and dial the B-leg through the server's
        least-cost-routing failover engine over targets, tried in order; control of
        the call returns to the server. Each target is a URI str or a dict {uri,
        next_hop, headers, timeout, reroute_after_progress}; strategy defaults to
        "sequential". Resolves to the reply's result."""
    @overload
    def route(self, targets: list[str] | list[dict[str, Any]], strategy: str = ...,
              headers: dict[str, str] | None = None) -> Future[Any]:
        """Un-park this controlled call and dial the B-leg through the server's
        least-cost-routing failover engine over targets, tried in order; control of
        the call returns to the server. Each target is a URI str or a dict {uri,
        next_hop, headers, timeout, reroute_after_progress}; strategy defaults to
        "sequential". Resolves to the reply's result."""
    def set_header(self, name: str, value: str) -> _Done:
        """Set a header on the stored A-leg INVITE."""
    def get_header(self, name: str) -> Future[str | None]:
        """Resolves to the value of a header of the stored A-leg INVITE, or None when it
        has no such header."""
    def remove_header(self, name: str) -> _Done:
        """Remove a header from the stored A-leg INVITE."""
    def set_var(self, key: str, value: str) -> _Done:
        """Set a channel variable."""
    def get_var(self, key: str) -> Future[str | None]:
        """Resolves to a channel variable's value, or None when it is not set."""
    def play(self, file: str | None = None, db_id: int | None = None,
             blob: bytes | bytearray | Sequence[int] | None = None,
             repeat: int | _Forever | None = None, start_ms: int | None = None,
             duration_ms: int | None = None, to_tag: str | None = None, *,
             tone: str | None = None, url: str | None = None,
             gain_decibels: int | None = None) -> _Done:
        """Play an announcement on the A-leg media, given by exactly one of file, db_id,
        blob, tone or url. repeat is a total play count or "inf" to play until
        stopped; gain_decibels plays louder (positive) or quieter (negative)."""
    def play_file(self, file: str) -> _Done:
        """Shorthand for play(file=...) with default options."""
    def stop(self) -> _Done:
        """Stop the announcement playing on the A-leg media."""
    def dtmf(self, digits: str, duration_ms: int | None = None, volume_dbm0: int | None = None,
             pause_ms: int | None = None, to_tag: str | None = None) -> _Done:
        """Inject DTMF digits toward the A-leg; the options shape the tones."""
    def hold(self) -> _Done:
        """Silence the call's media in both directions on the media engine (a media
        gate; nothing is sent on either dialog)."""
    def unhold(self) -> _Done:
        """Restore the call's media after a hold."""
    def stream_start(self, ws_uri: str, direction: _StreamDirection | None = None,
                     channels: int | None = None, *, mode: _StreamMode = "tee",
                     sample_rate: int | None = None, profile: str | None = None) -> _Done:
        """Attach a WebSocket audio stream: "tee" streams a copy of the call's audio,
        "bridge" makes the WebSocket the leg's far side. mode always goes on the
        wire; direction, channels and sample_rate shape a tee, profile a bridge."""
    def stream_stop(self, *, mode: _StreamMode = "tee") -> _Done:
        """Detach the WebSocket stream of that mode ("tee" by default, sent explicitly)."""
    def command(self, verb: str, args: Any = None) -> Future[Any]:
        """Send any verb of module "sip" with any arguments (anything json.dumps
        accepts; None sends null) and return the reply's result."""
    def next_event(self) -> Future[_Event | None]:
        """Wait for the call's next event: a dict {"kind": name, "payload": payload},
        or None once the call has no more events."""
    def dial(self, targets: Sequence[dict[str, Any]], strategy: _Strategy | None = None,
             timeout: int | None = None, headers: dict[str, str] | None = None,
             profile: str | None = None, from_uri: str | None = None,
             from_display: str | None = None, p_asserted_identity: str | None = None,
             privacy: _Privacy | None = None, on_answer: _OnAnswer | None = None,
             ringback: bool | str | None = None) -> Future[dict[str, Any]]:
        """Ring one or more targets as new legs while the caller stays unanswered and the
        application keeps the call. Each target is a dict: {"uri": ...} dialled as
        written, or {"aor": ...} forked to every registered contact.

        on_answer="bridge" rings phones for a caller that was already answered and
        anchored and bridges the first phone that answers; ringback (a bool or a tone)
        goes with it.

        Resolves to a dict with channel, targets, strategy and timeout, and, when the
        server reports an on_answer, also on_answer, group_id, total_timeout, ringback
        and branches."""
    def record_start(self, direction: _RecordDirection | None = None,
                     channels: _RecordChannels | None = None, max_duration_ms: int | None = None,
                     silence_ms: int | None = None,
                     path: str | None = None) -> Future[dict[str, Any]]:
        """Record the call's decoded audio to a wav file. Resolves to
        {"channel", "recording_id"}; the id is what record_stop addresses."""
    def record_stop(self, recording_id: str | None = None) -> _Done:
        """Stop the recording named by recording_id, or every recording of the call when
        it is left out."""

@final
class ControlClient:
    """The dial-out control client: construct it, register a handler with on_call,
    then await run()."""
    def __new__(cls, app: str, token: str, url: str | None = None, protocol: int = 1,
                reply_timeout_ms: int = 10000, reconnect_backoff_ms: int = 1000) -> Self: ...
    def on_call(self, handler: _CallHandler) -> _CallHandler:
        """Register the handler given each new call (a Call); plain or async. Returns the
        handler, so it serves as a decorator. run() takes the handler registered when it
        starts; a first connect made before run() installs the one registered when the
        method that made it was called, so that calls arriving before run() reach it."""
    def on_app_event(self, handler: _AppEventHandler) -> _AppEventHandler:
        """Register the handler of application-level events: events an application opts
        into on the server that concern no channel (for example "DialogStateChanged").
        It is called as handler(event, payload) with the event's name and its payload,
        plain or async, and installed by the first connect and by run(), as on_call.
        Returns the handler."""
    def connect(self) -> _Done:
        """Connect and send hello; does nothing once connected."""
    def describe(self) -> Future[Any]:
        """Fetch the schema of the server's registered adapters."""
    def command(self, verb: str, module: str | None = None, target: Any = None,
                args: Any = None) -> Future[Any]:
        """Send a raw command on any module (the generic module, verb, target and
        arguments primitive) and return the reply's result."""
    def originate(self, channel: str, to: str | None = None, *, aor: str | None = None,
                  strategy: _Strategy | None = None, total_timeout: int | None = None,
                  media: bool = False, profile: str | None = None, ws_uri: str | None = None,
                  sdp: str | None = None, body: str | None = None,
                  content_type: str | None = None, from_uri: str | None = None,
                  from_display: str | None = None, to_display: str | None = None,
                  next_hop: str | None = None, p_asserted_identity: str | None = None,
                  privacy: _Privacy | None = None, headers: dict[str, str] | None = None,
                  timeout: int | None = None, on_lost: str | None = None,
                  vars: dict[str, str] | None = None,
                  session_timer: dict[str, Any] | None = None) -> Future[dict[str, Any]]:
        """Place a new outbound call under a channel id of your choosing. The awaitable
        resolves as soon as the INVITE is on the wire, to a dict (channel, call_id and
        sip_call_id; with aor= channel, group_id, aor, strategy, total_timeout and
        branches); the answer, a failure or the ring timeout arrive later as events on
        that channel.

        Exactly one media plan is needed: media=True (the server anchors the leg, with
        profile and ws_uri), sdp=..., or body=... with content_type.

        aor= in place of to rings every phone registered at the AoR; the first to
        answer wins (strategy and total_timeout shape the ring group).

        session_timer takes "expires", "min_se" and "refresher"; each key left out
        takes the server's default."""
    def run(self) -> _Done:
        """Connect if needed, register the handler bridges and drive the supervised
        connection loop (reconnect and resync) until the client is stopped.
        A client has one run loop: while one run() is under way, another raises
        RuntimeError."""
    def shutdown(self) -> None:
        """Stop the client and unblock run(); the handlers stay registered."""
    def close(self) -> None:
        """Stop the client and drop the registered handlers, so that nothing more is
        dispatched into Python on this client. Prefer it (or async with) to letting
        the process exit with run() in flight."""
    def __aenter__(self) -> Future[Self]:
        """async with ControlClient(...) as client: closes the client on the way out,
        also on an exception or a cancellation."""
    def __aexit__(self, *_args: object) -> Future[Literal[False]]:
        """Close the client at once, as close() does; resolves to False, so that an
        exception of the async with block propagates."""

@final
class ControlServer:
    """The per-call-connect control server: a WebSocket server, because in this mode the call
    server dials the application.

    Construct it, register a handler with `on_call` (used as a decorator), then await `serve()`.
    Each accepted connection owns exactly one call, whose first frame is a pushed StasisStart;
    no hello is exchanged. `bind` defaults to "0.0.0.0:8790"."""
    def __new__(cls, app: str, token: str, bind: str | None = None,
                reply_timeout_ms: int = 10000) -> Self: ...
    def on_call(self, handler: _CallHandler) -> _CallHandler:
        """Register the per-call handler; usable as a decorator (the handler is returned unchanged).

        Each accepted call is handed to it as a Call, with the same handle and dispatch as
        ControlClient.on_call. A handler registered while serve() runs is used by the next serve()."""
    def bind(self) -> Future[str]:
        """Bind the listener (idempotent); resolves to the bound address text.

        Useful with port 0 to learn the port the system chose."""
    def serve(self) -> _Done:
        """Bind if needed, register the handler bridge and run the accept loop for ever.

        Runs until it is cancelled or the listener fails; the listener stays bound either way."""
    def run(self) -> _Done:
        """Alias of serve()."""
    def close(self) -> None:
        """Drop the registered handler so that no further accepted call is dispatched into Python,
        also while serve() runs. Close before the interpreter goes away."""
    def __aenter__(self) -> Future[Self]:
        """`async with ControlServer(...) as server:` closes the server on the way out, also on an
        exception or a cancellation."""
    def __aexit__(self, *_args: object) -> Future[Literal[False]]:
        """Close the server at once, as close() does; resolves to False, so that an
        exception of the async with block propagates."""
    @property
    def local_addr(self) -> str | None:
        """The bound address once bind() (or serve()) has run, else None; with a port-0 bind, the
        address the call server must dial."""

def is_transfer_final(kind: str) -> bool:
    """Whether an event kind ends a transfer that this application asked for.

    After refer() or transfer(), zero or more "TransferProgress" events and then exactly one
    final event ("TransferCompleted" or "TransferFailed") arrive; this is True for the final ones."""
def transfer_outcome(event: Any) -> Any:
    """The transfer verdict carried by an event dict as next_event() returns it, or None if it is not one.

    For a "TransferProgress", "TransferCompleted" or "TransferFailed" event this is the event's
    payload itself; a "TransferRequested" event (an inbound REFER) gives None."""
def _mark_interpreter_going_away() -> None:
    """The atexit hook that stops the module's native threads from re-entering Python.

    Registered at import so that it runs before the interpreter tears anything down; calling it
    by hand has the same, permanent effect."""
