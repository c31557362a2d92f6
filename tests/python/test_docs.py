"""The documentation against the module it describes: docs/reference.md
lists exactly the module's public names (nothing missing, nothing extra),
each with the parameters that the module and the stub declare; the Python
fragments of the guide compile, and those of the reference run against the
simulator. (The README's quick starts run in test_shown_commands.py.)"""

import ast
import asyncio
import inspect
import re
import sys
from pathlib import Path

import pytest

import tavrin_control

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

from simulator import CallerScript, CallServer, ControlEndpoint  # noqa: E402

REFERENCE = (ROOT / "docs" / "reference.md").read_text()
STUB = ast.parse((ROOT / "module" / "tavrin_control.pyi").read_text())
CONNECT_TIMEOUT = 30.0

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
    return [p for p in out if p[0] not in ("self", "cls")]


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
                constructor = item.name in ("__init__", "__new__")
                name = node.name if constructor else f"{node.name}.{item.name}"
                entries[name] = None if properties else params_of(item.args)
    return entries


def control_error_instance() -> tavrin_control.ControlError:
    """A ControlError as the module raises it: a URL that does not parse
    fails the first connect before any socket is opened."""
    async def fail():
        client = tavrin_control.ControlClient("demo", "token", url="not a url")
        try:
            await asyncio.wait_for(client.connect(), CONNECT_TIMEOUT)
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
        # The stub writes `...` for a default its signature cannot spell.
        stubbed = stub[name]
        if params is not None and stubbed is not None and len(params) == len(stubbed):
            stubbed = [s if s[2] != "..." else s[:2] + (p[2],) for p, s in zip(params, stubbed)]
        assert params == stubbed, f"{name}: docs/reference.md and the stub differ"
        declared = module[name]
        if params is None or declared is None:
            assert params == declared, f"{name}: an attribute in one, a callable in the other"
            continue
        assert [p[:2] for p in params] == [p[:2] for p in declared], (
            f"{name}: docs/reference.md and the module differ")
        # A default the module cannot spell is written `...` there.
        for (param, _, written), (_, _, default) in zip(params, declared):
            assert default in ("...", written), f"{name}({param}=...): default differs"


# ---- the fragments ----

def fragments(page: str) -> list:
    """The page's Python fragments, compiled. They stand inside a handler:
    `await` at their top level is theirs."""
    text = (ROOT / page).read_text()
    found = re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
    assert found, f"{page} has no Python fragment"
    return [compile(f, page, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT) for f in found]


def test_the_guide_fragments_are_python():
    fragments("docs/guide.md")


async def test_the_reference_fragments_run_against_the_simulator():
    """Each fragment runs with `client` connected to the simulator and `call`
    its inbound call; a fragment whose arguments the module refuses, or
    whose command the simulator refuses, fails here."""
    server = CallServer("demo", CallerScript(step=0.01))
    endpoint = ControlEndpoint(server, token="demo-token", calls=1, printer=lambda _: None)
    await endpoint.start()
    ran = asyncio.get_running_loop().create_future()
    try:
        async with tavrin_control.ControlClient("demo", "demo-token", url=endpoint.url) as client:
            @client.on_call
            async def on_call(call):
                if call.channel_id != "ch-1":  # a leg that a fragment placed
                    return
                try:
                    for code in fragments("docs/reference.md"):
                        outcome = eval(code, {"asyncio": asyncio, "client": client, "call": call})
                        if inspect.iscoroutine(outcome):
                            await outcome
                except BaseException as error:
                    ran.set_exception(error)
                    raise
                ran.set_result(None)

            running = asyncio.ensure_future(client.run())
            await asyncio.wait_for(ran, CONNECT_TIMEOUT)
            client.close()
            await asyncio.wait_for(running, CONNECT_TIMEOUT)
    finally:
        await endpoint.stop()


# ---- links between the pages ----

PAGES = ["README.md", "docs/guide.md", "docs/reference.md", "docs/benchmarks.md",
         "docs/development.md"]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, made as the usual renderers make them."""
    headings = re.findall(r"^#+ (.*)$", page.read_text(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in headings}


def test_every_link_between_the_pages_leads_somewhere():
    broken = []
    for name in PAGES:
        page = ROOT / name
        for target in LINK.findall(page.read_text()):
            if "://" in target:
                continue
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists() or (anchor and anchor not in anchors(linked)):
                broken.append(f"{name}: {target}")
    assert broken == []
