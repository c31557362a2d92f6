"""A local stand-in for the SIP call server's control plane, for trying the
examples without a call server: a dial-out control endpoint, a per-call
dialer and scripted call flows. Every WebSocket message in and out is printed
as one line. Listens and dials on 127.0.0.1 only.

    python3.14 examples/simulator serve --calls 1        # for ControlClient
    python3.14 examples/simulator dial ws://127.0.0.1:8790/ --calls 1   # for ControlServer
"""

from .call_flow import CallerScript, CallServer, RunFailed
from .dialer import dial_calls
from .endpoint import ControlEndpoint

__all__ = ["CallServer", "CallerScript", "ControlEndpoint", "RunFailed", "dial_calls"]
