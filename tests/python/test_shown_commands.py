"""What a user reads runs as written: the commands at the top of each example
and the README's snippets, against the simulator. Each command is taken from
the text itself; only `python3.14` becomes this interpreter, and a port the
text leaves to the user (PORT) or fixes (the snippets') becomes a free one.
Every child is bounded in time and ended when the test ends."""

import ast
import asyncio
import re
import shlex
import signal
import socket
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 30.0


class Child:
    """A child process whose output is collected as it comes."""

    def __init__(self, process: asyncio.subprocess.Process) -> None:
        self.process = process
        self.lines: list[str] = []
        self.first_line = asyncio.get_running_loop().create_future()
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def start(cls, *argv: str) -> "Child":
        process = await asyncio.create_subprocess_exec(
            *argv, cwd=ROOT, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        return cls(process)

    async def _read(self) -> None:
        async for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            if not self.first_line.done():
                self.first_line.set_result(line)
        if not self.first_line.done():
            self.first_line.set_result("")

    @property
    def output(self) -> str:
        return "\n".join(self.lines)

    async def wait(self, timeout: float = TIMEOUT) -> int:
        try:
            code = await asyncio.wait_for(self.process.wait(), timeout)
        except TimeoutError:
            self.kill()
            raise AssertionError(f"still running after {timeout}s:\n{self.output}")
        await asyncio.wait_for(self.reader, timeout)
        return code

    def kill(self) -> None:
        if self.process.returncode is None:
            self.process.kill()


@pytest.fixture
async def children():
    started: list[Child] = []

    async def start(*argv: str) -> Child:
        child = await Child.start(*argv)
        started.append(child)
        return child

    yield start
    for child in started:
        child.kill()
        await asyncio.wait_for(child.process.wait(), 5)
        child.reader.cancel()


def header_commands(script: str) -> list[str]:
    """The command lines in the docstring at the top of examples/`script`."""
    doc = ast.get_docstring(ast.parse((ROOT / "examples" / script).read_text()))
    return [line.strip() for line in doc.splitlines() if line.strip().startswith("python3.14 ")]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def listening_port(child: Child) -> str:
    first = await asyncio.wait_for(child.first_line, TIMEOUT)
    assert first.startswith("listening on "), child.output
    return re.search(r":(\d+)", first.removeprefix("listening on ")).group(1)


@pytest.mark.parametrize("script,expected", [
    ("ivr.py", ["ivr: done", "summary ch-1: ended (transferred)"]),
    ("per_call_server.py", ["server: done", "summary ch-1: ended (normal)",
                            "summary ch-1: ended (blocked)"]),
    ("originate_bridge.py", ["dialer: agent and customer bridged", "dialer: done"]),
])
async def test_the_commands_an_example_shows_run_as_written(children, script, expected):
    commands = header_commands(script)
    assert commands, f"{script} shows no command"
    port = None
    ran, background = [], []
    for line in commands:
        words = shlex.split(line, comments=True)
        detach = words[-1] == "&"
        argv = [sys.executable] + [w.replace("PORT", port or "PORT")
                                   for w in words[1:len(words) - detach]]
        child = await children(*argv)
        ran.append(child)
        if detach:
            background.append((child, "--forever" in argv))
            port = await listening_port(child)
        else:
            assert await child.wait() == 0, f"{line}:\n{child.output}"
    for child, forever in background:
        if forever:  # stopped from outside, it says what happened and exits
            child.process.send_signal(signal.SIGTERM)
        assert await child.wait() == (143 if forever else 0), child.output
    seen = "\n".join(child.output for child in ran)
    for text in expected:
        assert text in seen, seen


def readme_snippet(marker: str) -> str:
    snippets = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    [snippet] = [s for s in snippets if marker in s]
    return snippet


def readme_simulator_commands(mode: str) -> list[list[str]]:
    """The simulator commands of `mode` that the README gives for trying its
    snippets."""
    text = (ROOT / "README.md").read_text()
    commands = [shlex.split(c) for c in re.findall(r"`(python3\.14 examples/simulator [^`]*)`", text)]
    return [c for c in commands if c[2] == mode]


def with_port(words: list[str], fixed: str, port: int) -> list[str]:
    return [sys.executable] + [w.replace(fixed, str(port)) for w in words[1:]]


async def test_the_dial_out_snippet_runs_against_the_simulator(children, tmp_path):
    port = free_port()
    [command] = readme_simulator_commands("serve")
    simulator = await children(*with_port(command, "9090", port))
    await listening_port(simulator)
    app = tmp_path / "dial_out.py"
    app.write_text(readme_snippet("ControlClient(").replace("9090", str(port)))
    snippet = await children(sys.executable, str(app))
    # The simulator ends once its call has; the snippet would reconnect on.
    assert await simulator.wait() == 0, simulator.output + snippet.output
    assert "summary ch-1: answered (media anchored)" in simulator.output, simulator.output
    assert "summary ch-1: ended (caller left)" in simulator.output, (
        simulator.output + snippet.output)


async def test_the_per_call_snippet_greets_and_rejects_the_simulator_calls(children, tmp_path):
    port = free_port()
    app = tmp_path / "per_call.py"
    app.write_text(readme_snippet("ControlServer(").replace("8790", str(port)))
    snippet = await children(sys.executable, str(app))
    deadline = asyncio.get_running_loop().time() + TIMEOUT
    while True:  # until it listens
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            assert asyncio.get_running_loop().time() < deadline, snippet.output
            await asyncio.sleep(0.05)
            continue
        writer.close()
        break
    commands = readme_simulator_commands("dial")
    assert len(commands) == 2, commands
    ends = []
    for command in commands:
        dialer = await children(*with_port(command, "8790", port))
        assert await dialer.wait() == 0, dialer.output + snippet.output
        ends += [line for line in dialer.lines if line.startswith("summary ") and "ended" in line]
    assert ends == ["summary ch-1: ended (normal)", "summary ch-1: ended (blocked)"], ends


async def test_the_simulator_help_names_every_option_the_texts_pass_it(children):
    # The README sends a user to `examples/simulator --help` for its options.
    commands = readme_simulator_commands("serve") + readme_simulator_commands("dial")
    for script in ("ivr.py", "per_call_server.py", "originate_bridge.py"):
        commands += [shlex.split(line, comments=True) for line in header_commands(script)
                     if "examples/simulator" in line]
    used = {word.split("=")[0] for words in commands for word in words if word.startswith("--")}
    assert {"--port", "--forever"} <= used, used
    shown = await children(sys.executable, "examples/simulator", "--help")
    assert await shown.wait() == 0, shown.output
    assert sorted(o for o in used if o not in shown.output) == [], shown.output
