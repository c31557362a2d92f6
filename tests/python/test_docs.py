"""The documentation against the module it describes.

docs/reference.md lists exactly the module's public names (nothing missing,
nothing extra), each with the parameters that the module and the stub
declare. The README's quick starts run as written against the simulator,
with a free port put in their one `PORT = ...` line and in the simulator's
command beside them, and print what the README says they print. Every wait
is bounded."""

import ast
import asyncio
import inspect
import re
import shlex
import socket
import sys
from pathlib import Path

import pytest

import tavrin_control

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
REFERENCE = (ROOT / "docs" / "reference.md").read_text()
STUB = ast.parse((ROOT / "module" / "tavrin_control.pyi").read_text())
RUN_TIMEOUT = 30.0

# ---- the reference ----

# "### `Name`" or "### `Name(params)`", where Name is "function",
# "Class" (its constructor), "Class.member" or "Class.attribute".
ENTRY = re.compile(r"^### `(?P<name>[A-Za-z_][\w.]*)(?:\((?P<params>.*)\))?`$", re.M)

Params = list[tuple[str, str, str | None]]  # (name, kind, default as source text)


def params_of(args: ast.arguments) -> Params:
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [(a.arg, "positional", None if d is None else ast.unparse(d))
           for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, "var_positional", None))
    out += [(a.arg, "keyword_only", None if d is None else ast.unparse(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [p for p in out if p[0] != "self"]


def parse_params(text: str) -> Params:
    """The parameters of a signature written as Python source, "$self" and
    all; "strategy=..." reads as the default `...`."""
    function = ast.parse(f"def f({text.replace('$', '')}): pass").body[0]
    return params_of(function.args)


def reference_entries() -> dict[str, Params | None]:
    """Name -> parameters (None for an attribute or property)."""
    entries: dict[str, Params | None] = {}
    for match in ENTRY.finditer(REFERENCE):
        name, params = match["name"], match["params"]
        assert name not in entries, f"{name} is listed twice"
        entries[name] = None if params is None else parse_params(params)
    return entries


def stub_entries() -> dict[str, Params | None]:
    """The same from the stub; private names left out."""
    entries: dict[str, Params | None] = {}
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            entries[node.name] = params_of(node.args)
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                entries[f"{node.name}.{item.target.id}"] = None
            elif isinstance(item, ast.FunctionDef):
                properties = [d for d in item.decorator_list
                              if isinstance(d, ast.Name) and d.id == "property"]
                name = node.name if item.name == "__init__" else f"{node.name}.{item.name}"
                entries[name] = None if properties else params_of(item.args)
    return entries


def control_error_instance() -> tavrin_control.ControlError:
    """A ControlError as the module raises it: a URL that does not parse
    fails the first connect before any socket is opened."""
    async def fail():
        client = tavrin_control.ControlClient("demo", "token", url="not a url")
        try:
            await asyncio.wait_for(client.connect(), RUN_TIMEOUT)
        except tavrin_control.ControlError as error:
            return error
        finally:
            client.close()
        raise AssertionError("a URL that does not parse connected")
    return asyncio.run(fail())


def module_entries() -> dict[str, Params | None]:
    """The module's public names, from the module itself."""
    entries: dict[str, Params | None] = {}

    def signature(obj) -> Params:
        return parse_params(obj.__text_signature__[1:-1])

    for name in tavrin_control.__all__:
        obj = getattr(tavrin_control, name)
        if not isinstance(obj, type):
            entries[name] = signature(obj)
            continue
        if issubclass(obj, BaseException):
            entries.update((f"{name}.{attr}", None) for attr in vars(control_error_instance()))
            continue
        if obj.__text_signature__ is not None:  # a class that can be constructed
            entries[name] = signature(obj)
        for member, value in vars(obj).items():
            if member.startswith("_") and member not in ("__aenter__", "__aexit__"):
                continue
            entries[f"{name}.{member}"] = (None if inspect.isgetsetdescriptor(value)
                                           else signature(value))
    return entries


def test_the_module_exports_only_what_all_names():
    public = {n for n in dir(tavrin_control) if not n.startswith("_")}
    assert public == set(tavrin_control.__all__)


@pytest.mark.parametrize("source,entries", [
    ("module", module_entries), ("stub", stub_entries),
], ids=["module", "stub"])
def test_reference_lists_exactly_the_names(source, entries):
    listed, actual = set(reference_entries()), set(entries())
    assert sorted(actual - listed) == [], f"in the {source} but not in docs/reference.md"
    assert sorted(listed - actual) == [], f"in docs/reference.md but not in the {source}"


def test_reference_signatures_are_the_module_and_stub_ones():
    listed, module, stub = reference_entries(), module_entries(), stub_entries()
    for name, params in listed.items():
        assert params == stub[name], f"{name}: docs/reference.md and the stub differ"
        declared = module[name]
        if params is None or declared is None:
            assert params == declared, f"{name}: an attribute in one, a callable in the other"
            continue
        assert [p[:2] for p in params] == [p[:2] for p in declared], (
            f"{name}: docs/reference.md and the module differ")
        # A default the module cannot spell is written `...` there.
        for (param, _, written), (_, _, default) in zip(params, declared):
            assert default in ("...", written), f"{name}({param}=...): default differs"


# ---- the README's quick starts ----

def readme_block(after: str, lang: str = "") -> str:
    """The first fenced block of `lang` behind the text `after`."""
    start = README.index(after)
    match = re.compile(rf"^```{lang}\n(.*?)^```$", re.M | re.S).search(README, start)
    assert match, f"no ```{lang} block after {after!r}"
    return match[1]


def readme_command(after: str) -> str:
    """The first indented simulator command behind the text `after`."""
    match = re.compile(r"^    (python3\.14 examples/simulator .*)$", re.M).search(
        README, README.index(after))
    assert match, f"no simulator command after {after!r}"
    return match[1]


def snippet_port(snippet: str) -> int:
    ports = re.findall(r"^PORT = (\d+)\b", snippet, re.M)
    assert len(ports) == 1, "a quick start names its port in one PORT line"
    return int(ports[0])


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def with_port(text: str, port: int, new: int) -> str:
    return re.sub(rf"\b{port}\b", str(new), text)


async def start(argv: list[str]) -> asyncio.subprocess.Process:
    return await asyncio.create_subprocess_exec(*argv, cwd=ROOT, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.STDOUT)


def simulator_argv(command: str) -> list[str]:
    words = shlex.split(command)
    assert words[:2] == ["python3.14", "examples/simulator"], command
    return [sys.executable, *words[1:]]


async def wait_for_line(child, prefix: str) -> str:
    """Reads the child's output up to a line starting with `prefix`."""
    seen = []
    while True:
        line = (await asyncio.wait_for(child.stdout.readline(), RUN_TIMEOUT)).decode()
        assert line, f"ended before printing {prefix!r}:\n{''.join(seen)}"
        seen.append(line)
        if line.startswith(prefix):
            return "".join(seen)


async def finish(child) -> tuple[int, str]:
    """The child's exit code and the rest of its output; killed when it
    outlives the bound."""
    try:
        out, _ = await asyncio.wait_for(child.communicate(), RUN_TIMEOUT)
    except TimeoutError:
        child.kill()
        out, _ = await asyncio.wait_for(child.communicate(), 5)
        raise AssertionError(f"still running after {RUN_TIMEOUT}s:\n{out.decode()}")
    return child.returncode, out.decode(errors="replace")


async def stop(*children) -> None:
    for child in children:
        if child.returncode is None:
            child.kill()
            await asyncio.wait_for(child.wait(), 5)


DIAL_OUT = "## Quick start: dial-out"
PER_CALL = "## Quick start: per-call connect"


async def test_dial_out_quick_start_runs_as_written(tmp_path):
    snippet = readme_block(DIAL_OUT, "python")
    command = readme_command(DIAL_OUT)
    port, new = snippet_port(snippet), free_port()
    assert f"--port {port}" in command, "the simulator's command and PORT differ"
    script = tmp_path / "dial_out.py"
    script.write_text(with_port(snippet, port, new))
    simulator = await start(simulator_argv(with_port(command, port, new)))
    application = None
    try:
        await wait_for_line(simulator, "listening on")
        application = await start([sys.executable, str(script)])
        code, out = await finish(application)
        assert code == 0, out
        assert out == with_port(readme_block(DIAL_OUT, "text"), port, new)
        code, log = await finish(simulator)
        assert code == 0, log
    finally:
        await stop(simulator, *([application] if application else []))


# Each case: the text in front of the simulator's command and of the output.
@pytest.mark.parametrize("after", [
    "let the simulator dial it", 'With `--header "X-Blocked: yes"`',
], ids=["greeted", "rejected"])
async def test_per_call_quick_start_runs_as_written(tmp_path, after):
    snippet = readme_block(PER_CALL, "python")
    command = readme_command(after)
    port, new = snippet_port(snippet), free_port()
    assert f"ws://127.0.0.1:{port}/" in command, "the simulator's command and PORT differ"
    script = tmp_path / "per_call.py"
    script.write_text(with_port(snippet, port, new))
    application = await start([sys.executable, str(script)])
    simulator = None
    try:
        first = await wait_for_line(application, "listening on")
        simulator = await start(simulator_argv(with_port(command, port, new)))
        code, log = await finish(simulator)
        assert code == 0, log
        code, out = await finish(application)
        assert code == 0, first + out
        assert first + out == with_port(readme_block(after, "text"), port, new)
    finally:
        await stop(application, *([simulator] if simulator else []))


@pytest.mark.parametrize("page", ["docs/guide.md", "docs/reference.md"])
def test_the_fragments_of_a_page_are_python(page):
    # Fragments stand inside a handler: `await` at their top level is theirs.
    text = (ROOT / page).read_text()
    fragments = re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
    assert fragments, f"{page} has no Python fragment"
    for fragment in fragments:
        compile(fragment, page, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
