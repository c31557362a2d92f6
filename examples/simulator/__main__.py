"""`python3.14 examples/simulator ...` or `python3.14 -m simulator ...`."""

import sys
from pathlib import Path

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "simulator"

from simulator.cli import main  # noqa: E402

sys.exit(main())
