"""The type stub and the built module cannot drift apart: every function and
method signature in tavrin_control.pyi equals the `__text_signature__` that
the module declares (names, kinds, defaults), and every public member of the
module is in the stub. Members the built module does not have yet are
skipped with their name, so the check tightens as they land."""

import ast
import inspect
import re
from pathlib import Path

import pytest

import tavrin_control

STUB = Path(__file__).resolve().parents[2] / "module" / "tavrin_control.pyi"
STUB_TREE = ast.parse(STUB.read_text())
CLASSES = ("ControlClient", "ControlServer", "Call")


def _functions(body):
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


def _is_property(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


STUB_FUNCTIONS = _functions(STUB_TREE.body)
STUB_CLASSES = {n.name: n for n in STUB_TREE.body if isinstance(n, ast.ClassDef)}


def _params(args: ast.arguments, drop_self: bool) -> list[tuple[str, str, object]]:
    """(name, kind, default) per parameter; default `inspect._empty` when
    there is none, `...` stays Ellipsis."""
    empty = inspect.Parameter.empty
    positional = args.posonlyargs + args.args
    defaults = [empty] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, "positional", d) for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, "var_positional", empty))
    out += [(a.arg, "keyword_only", empty if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, "var_keyword", empty))
    if drop_self:
        assert out and out[0][0] in ("self", "cls"), "a stub method must take self (or cls) first"
        out = out[1:]
    return out


def _text_signature_params(text: str, is_method: bool) -> list[tuple[str, str, object]]:
    """Reads a `__text_signature__` such as "($self, a, b=None, *, c=...)"."""
    source = "def f" + re.sub(r"\$(\w+)", r"\1", text) + ": pass"
    node = ast.parse(source).body[0]
    params = _params(node.args, drop_self=False)
    if is_method and params and params[0][0] in ("self", "module", "type"):
        params = params[1:]
    return params


def _assert_same(where: str, built, stub) -> None:
    assert [(n, k) for n, k, _ in built] == [(n, k) for n, k, _ in stub], where
    for (name, _, built_default), (_, _, stub_default) in zip(built, stub):
        has_built = built_default is not inspect.Parameter.empty
        has_stub = stub_default is not inspect.Parameter.empty
        assert has_built == has_stub, f"{where}: default of {name}"
        # "..." in a text signature names a default it does not spell out.
        if has_built and built_default is not Ellipsis:
            assert built_default == stub_default, f"{where}: default of {name}"


def _built_member(owner, name):
    if not hasattr(owner, name):
        pytest.skip(f"{getattr(owner, '__name__', owner)}.{name} is not in the built module yet")
    return getattr(owner, name)


def _signature_text(obj, where):
    text = getattr(obj, "__text_signature__", None)
    assert text, f"{where} declares no text signature"
    return text


METHOD_CASES = [(cls, name) for cls in CLASSES
                for name, node in _functions(STUB_CLASSES[cls].body).items()
                if not _is_property(node) and name != "__new__"]


@pytest.mark.parametrize("cls,name", METHOD_CASES, ids=[f"{c}.{n}" for c, n in METHOD_CASES])
def test_method_signature_matches_stub(cls, name):
    klass = _built_member(tavrin_control, cls)
    method = _built_member(klass, name)
    where = f"{cls}.{name}"
    built = _text_signature_params(_signature_text(method, where), is_method=True)
    stub = _params(_functions(STUB_CLASSES[cls].body)[name].args, drop_self=True)
    _assert_same(where, built, stub)


@pytest.mark.parametrize("cls", ("ControlClient", "ControlServer"))
def test_constructor_signature_matches_stub(cls):
    klass = _built_member(tavrin_control, cls)
    built = _text_signature_params(_signature_text(klass, cls), is_method=False)
    stub = _params(_functions(STUB_CLASSES[cls].body)["__new__"].args, drop_self=True)
    _assert_same(cls, built, stub)


FUNCTION_CASES = sorted(STUB_FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTION_CASES)
def test_function_signature_matches_stub(name):
    function = _built_member(tavrin_control, name)
    built = _text_signature_params(_signature_text(function, name), is_method=False)
    _assert_same(name, built, _params(STUB_FUNCTIONS[name].args, drop_self=False))


def _stub_all() -> list[str]:
    for node in STUB_TREE.body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def test_stub_exports_what_the_module_exports():
    """Names the built module does not have yet are left out of the
    comparison; the order of the rest must agree."""
    stub_all = _stub_all()
    built_all = list(tavrin_control.__all__)
    assert set(built_all) <= set(stub_all), "exported by the module but not by the stub"
    assert [n for n in stub_all if n in built_all] == built_all
    for name in stub_all:
        assert name in STUB_FUNCTIONS or name in STUB_CLASSES, name
    # A public name of the stub that the module does not export would type-check
    # and then fail at run time; helpers of the stub itself stay private.
    public = {t.id for node in STUB_TREE.body if isinstance(node, ast.Assign)
              for t in node.targets if isinstance(t, ast.Name)}
    public |= set(STUB_FUNCTIONS) | set(STUB_CLASSES)
    assert sorted(n for n in public if not n.startswith("_") and n not in stub_all) == []


@pytest.mark.parametrize("cls", CLASSES)
def test_every_public_member_is_in_the_stub(cls):
    """The other direction: what the module has, the stub must show, with
    properties as properties."""
    klass = _built_member(tavrin_control, cls)
    stub = _functions(STUB_CLASSES[cls].body)
    for name, member in vars(klass).items():
        if name.startswith("_") and name not in ("__aenter__", "__aexit__"):
            continue
        assert name in stub, f"{cls}.{name} is missing from the stub"
        is_data = inspect.isdatadescriptor(member) and not callable(member)
        assert _is_property(stub[name]) == is_data, f"{cls}.{name}: property or method"


def test_every_module_function_is_in_the_stub():
    """The other direction for the module's own functions, the exit hook
    included: each one the module carries, the stub declares."""
    functions = [name for name, value in vars(tavrin_control).items()
                 if inspect.isbuiltin(value)]
    assert functions, "the module carries no functions"
    assert sorted(set(functions) - set(STUB_FUNCTIONS)) == []


def _doc_cases():
    """(where, stub node, built object) for the module and every class,
    method, property and function of the stub; a constructor's help is its
    class's docstring."""
    yield "tavrin_control", STUB_TREE, tavrin_control
    for name, node in STUB_CLASSES.items():
        klass = getattr(tavrin_control, name, None)
        yield name, node, klass
        # Every definition, each overload too.
        for sub in node.body:
            if isinstance(sub, ast.FunctionDef) and sub.name != "__new__":
                yield f"{name}.{sub.name}", sub, None if klass is None else vars(klass).get(sub.name)
    for name, node in STUB_FUNCTIONS.items():
        yield name, node, getattr(tavrin_control, name, None)


DOC_CASES = list(_doc_cases())


@pytest.mark.parametrize("where,node,built", DOC_CASES, ids=[c[0] for c in DOC_CASES])
def test_docstring_is_the_same_at_run_time_and_in_the_stub(where, node, built):
    """The module's doc strings are the source: an editor's hover (the stub)
    and help() (the module) show the same text, and no public name goes
    without one."""
    if built is None:
        pytest.skip(f"{where} is not in the built module yet")
    text = built.__doc__
    assert text and text.strip(), f"{where} has no docstring at run time"
    assert ast.get_docstring(node) == inspect.cleandoc(text), where
