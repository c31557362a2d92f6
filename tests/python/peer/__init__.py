"""An independent scripted peer of the control channel, for the Python tests:
a control server that the dial-out client connects to (`ControlPeer`), a
dialer that connects to a per-call listener the way the call server does
(`dial_call`, `raw_exchange`), test certificates and a bounded child-script
runner.

Typical use (fixtures in conftest.py)::

    async def test_x(control_peer):
        control_peer.answer("get_var", Answer.refuse("not_found", "no such var"))
        ...  # point the client under test at control_peer.url, token "secret"
        hello = await control_peer.next_command(verb="hello")
        assert hello.id == "c-1" and hello.connection.request.header("Authorization")
        await control_peer.stasis_start("ch-1", sip_call_id="abc", headers={"X-A": "1"})
        await control_peer.drop()  # TCP close without a Close frame

    async def test_y(call_dialer):
        call = await call_dialer(f"ws://{addr}/", authorization="Bearer secret")
        await call.stasis_start("ch-1")
        answer = await call.next_command(verb="answer")

Every `next_*` wait is bounded (DEFAULT_TIMEOUT unless given) and returns the
oldest matching item not yet taken; items skipped by a filter stay available.
Commands without a scripted answer get an "ok" reply without result; `hello`
and `resync` have defaults of their own (see ControlPeer)."""

from .certs import CertSet, KeyPair, make_test_certs, openssl_available
from .connection import ControlConnection
from .dialer import DialedCall, RawResponse, UpgradeRefused, dial_call, raw_exchange, upgrade_request
from .inbox import DEFAULT_TIMEOUT, Inbox
from .records import SUBPROTOCOL, Frame, UpgradeRequest, dumps, event_frame, reply_error, reply_ok
from .script import Answer, Script, Upgrade
from .server import ControlPeer, bearer_token_matches
from .subprocess_run import ScriptResult, run_python

__all__ = [
    "Answer", "CertSet", "ControlConnection", "ControlPeer", "DEFAULT_TIMEOUT", "DialedCall",
    "Frame", "Inbox", "KeyPair", "RawResponse", "SUBPROTOCOL", "Script", "ScriptResult",
    "Upgrade", "UpgradeRefused", "UpgradeRequest", "bearer_token_matches", "dial_call",
    "dumps", "event_frame", "make_test_certs", "openssl_available", "raw_exchange",
    "reply_error", "reply_ok", "run_python", "upgrade_request",
]
