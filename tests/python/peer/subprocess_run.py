"""Runs a small Python script in a child interpreter, bounded, without
blocking the event loop that the peer runs on."""

from __future__ import annotations

import asyncio
import os
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path


@dataclass
class ScriptResult:
    returncode: int
    stdout: str
    stderr: str


async def run_python(script: str, *, ssl_cert_file: Path | str | None = None,
                     env: dict[str, str] | None = None, timeout: float = 30.0,
                     args: tuple[str, ...] = ()) -> ScriptResult:
    """Runs `script` (dedented) with this interpreter and its environment,
    plus `env`, and with SSL_CERT_FILE set when `ssl_cert_file` is given (and
    SSL_CERT_DIR unset, so that OpenSSL's default verify paths trust that file). The child
    is killed when it outlives `timeout`, and the test then fails with what
    it had written."""
    child_env = dict(os.environ)
    if ssl_cert_file is not None:
        child_env["SSL_CERT_FILE"] = str(ssl_cert_file)
        child_env.pop("SSL_CERT_DIR", None)
    child_env.update(env or {})
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", textwrap.dedent(script), *args, env=child_env,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(child.communicate(), timeout)
    except TimeoutError:
        child.kill()
        out, err = await asyncio.wait_for(child.communicate(), 5)
        raise AssertionError(
            f"child script still running after {timeout}s\nstdout: {out.decode(errors='replace')}"
            f"\nstderr: {err.decode(errors='replace')}") from None
    return ScriptResult(child.returncode, out.decode(errors="replace"),
                        err.decode(errors="replace"))
