"""What a user reads runs as written: the commands at the top of each example
and the README's quick starts, against the simulator, printing what the
README shows. Each command is taken from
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


README = (ROOT / "README.md").read_text()
DIAL_OUT = "## Quick start: dial-out"
PER_CALL = "## Quick start: per-call connect"


def readme_block(after: str, lang: str) -> str:
    """The first fenced block of `lang` behind the text `after`."""
    match = re.compile(rf"^```{lang}\n(.*?)^```$", re.M | re.S).search(README, README.index(after))
    assert match, f"no ```{lang} block after {after!r}"
    return match[1]


SIMULATOR_COMMAND = re.compile(r"^    (python3\.14 examples/simulator .*)$", re.M)


def readme_command(after: str) -> list[str]:
    """The first simulator command, a line of its own, behind the text `after`."""
    match = SIMULATOR_COMMAND.search(README, README.index(after))
    assert match, f"no simulator command after {after!r}"
    return shlex.split(match[1])


def readme_simulator_commands(mode: str) -> list[list[str]]:
    """The simulator commands of `mode` that the README gives for trying its
    quick starts."""
    commands = [shlex.split(c) for c in SIMULATOR_COMMAND.findall(README)]
    return [c for c in commands if c[2] == mode]


def snippet_port(snippet: str) -> str:
    ports = re.findall(r"^PORT = (\d+)\b", snippet, re.M)
    assert len(ports) == 1, "a quick start names its port in one PORT line"
    return ports[0]


def with_port(words: list[str], fixed: str, port: int) -> list[str]:
    return [sys.executable] + [w.replace(fixed, str(port)) for w in words[1:]]


async def test_the_dial_out_quick_start_prints_what_the_readme_shows(children, tmp_path):
    snippet = readme_block(DIAL_OUT, "python")
    fixed, port = snippet_port(snippet), free_port()
    command = readme_command(DIAL_OUT)
    assert command[command.index("--port") + 1] == fixed, "the command and PORT differ"
    simulator = await children(*with_port(command, fixed, port))
    await listening_port(simulator)
    app = tmp_path / "dial_out.py"
    app.write_text(snippet.replace(fixed, str(port)))
    application = await children(sys.executable, str(app))
    assert await application.wait() == 0, application.output + simulator.output
    assert application.output == readme_block(DIAL_OUT, "text").rstrip("\n")
    assert await simulator.wait() == 0, simulator.output
    assert "summary ch-1: answered (media anchored)" in simulator.output, simulator.output
    assert "summary ch-1: ended (caller left)" in simulator.output, simulator.output


# Each case: the text in front of the simulator's command and of the
# snippet's output, and how the simulator saw the call end.
@pytest.mark.parametrize("after,end", [
    ("let the simulator dial it", "summary ch-1: ended (normal)"),
    ('With `--header "X-Blocked: yes"`', "summary ch-1: ended (blocked)"),
], ids=["greeted", "rejected"])
async def test_the_per_call_quick_start_prints_what_the_readme_shows(children, tmp_path, after,
                                                                     end):
    snippet = readme_block(PER_CALL, "python")
    fixed, port = snippet_port(snippet), free_port()
    command = readme_command(after)
    assert command[3] == f"ws://127.0.0.1:{fixed}/", "the command and PORT differ"
    app = tmp_path / "per_call.py"
    app.write_text(snippet.replace(fixed, str(port)))
    application = await children(sys.executable, str(app))
    assert await listening_port(application) == str(port), application.output
    dialer = await children(*with_port(command, fixed, port))
    assert await dialer.wait() == 0, dialer.output + application.output
    assert await application.wait() == 0, application.output
    expected = readme_block(after, "text").rstrip("\n").replace(fixed, str(port))
    assert application.output == expected
    assert [line for line in dialer.lines if line.startswith("summary ") and "ended" in line] == [
        end], dialer.output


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
