"""The extension's source folders keep their layer order (scripts/check-layers):
the tree as it is, and what the check must refuse, on small trees."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"
HEADERS = ("capi/c.hpp", "bridge/b.hpp", "types/t.hpp", "verbs/v.hpp")


def check(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=30)


def write(root: Path, name: str, text: str) -> None:
    (root / name).parent.mkdir(parents=True, exist_ok=True)
    (root / name).write_text(text)


def test_the_module_keeps_its_layers():
    result = check(ROOT / "module" / "src")
    assert (result.returncode, result.stdout) == (0, "")


# One file added to a tree in which every layer has one header.
@pytest.mark.parametrize("name, text, refused", [
    # Its own layer and those below.
    ("bridge/b.cpp", '#include "bridge/b.hpp"\n#include "capi/c.hpp"\n', None),
    ("init.cpp", '#include "capi/c.hpp"\n#include "verbs/v.hpp"\n', None),
    # Headers of the library and of the system are no module headers.
    ("capi/c.cpp", "#include <Python.h>\n#include <tavrin_control_client/json.hpp>\n", None),
    # A layer above.
    ("capi/c.cpp", '#include "capi/c.hpp"\n#include "bridge/b.hpp"\n', "of bridge, a layer above capi"),
    ("types/t.cpp", '#  include "verbs/v.hpp"\n', "of verbs, a layer above types"),
    ("verbs/deeper/v.cpp", '#include "init.cpp"\n', "of init.cpp, a layer above verbs"),
    # Paths that would hide the layer.
    ("types/t.cpp", '#include "../verbs/v.hpp"\n', "no file by its path"),
    ("types/t.cpp", '#include "t.hpp"\n', "no file by its path"),
    ("types/t.cpp", '#include "verbs/gone.hpp"\n', "no file by its path"),
    # A folder that is in no layer.
    ("tools/x.cpp", "", "tools is no layer"),
])
def test_what_breaks_the_order(tmp_path, name, text, refused):
    for header in HEADERS:
        write(tmp_path, header, "#pragma once\n")
    write(tmp_path, "init.cpp", '#include "types/t.hpp"\n')
    write(tmp_path, name, text)
    result = check(tmp_path)
    if refused is None:
        assert (result.returncode, result.stdout) == (0, "")
    else:
        assert result.returncode == 1
        assert result.stdout.startswith(f"{name}: ") and refused in result.stdout
        assert result.stdout.count("\n") == 1


def test_a_missing_layer_is_refused(tmp_path):
    for header in HEADERS:
        if not header.startswith("bridge/"):
            write(tmp_path, header, "#pragma once\n")
    write(tmp_path, "init.cpp", "")
    result = check(tmp_path)
    assert (result.returncode, result.stdout) == (1, "bridge: the layer is missing\n")
