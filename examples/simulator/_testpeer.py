"""The simulator is built on the project's scripted control peer (the one the
Python tests use): its upgrade checks, `hello` and `resync` defaults, frame
records and per-call dialer. This makes it importable from a checkout."""

import sys
from pathlib import Path

_PEER_DIR = Path(__file__).resolve().parents[2] / "tests" / "python"
if str(_PEER_DIR) not in sys.path:
    sys.path.insert(0, str(_PEER_DIR))

import peer  # noqa: E402

__all__ = ["peer"]
