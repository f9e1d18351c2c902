"""The package's public face: its names, what pydoc shows of them, and the
type stubs that describe the extension module to editors and type checkers."""

from __future__ import annotations

import ast
import json
import pydoc
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import run_mypy

import tessaplane
from tessaplane import _core

PACKAGE_DIR = Path(tessaplane.__file__).parent
STUB = PACKAGE_DIR / "_core.pyi"

# Far above what any of these processes takes; only there so that a hang
# fails the test instead of blocking the suite.
HANG_GUARD = 300


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_all_lists_every_public_name_of_the_module():
    assert set(tessaplane.__all__) == public(dir(_core))
    assert len(tessaplane.__all__) == len(set(tessaplane.__all__))
    for name in tessaplane.__all__:
        assert getattr(tessaplane, name) is getattr(_core, name), name
    assert tessaplane.__version__ == _core.__version__


def test_pydoc_shows_every_public_name():
    text = pydoc.render_doc(tessaplane, renderer=pydoc.plaintext)
    # The class's __module__ is "builtins", which pydoc skips unless the
    # package names it in __all__.
    assert "class StreamingFocusStacker(" in text
    assert "class Interrupted(" in text
    for name in tessaplane.__all__:
        assert name in text, name


def stub_names(body) -> set[str]:
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            checker_only = any(
                isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list
            )
            if not checker_only:
                names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return {n for n in names if not n.startswith("_") or n.startswith("__")}


def test_stubs_cover_every_public_name():
    # stubtest does not report runtime names whose __module__ is not the
    # module's own, which is the case of both classes here.
    tree = ast.parse(STUB.read_text())
    assert stub_names(tree.body) == public(dir(_core)) | {"__version__"}
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    runtime = set(vars(_core.StreamingFocusStacker)) - {"__doc__", "__module__"}
    assert stub_names(classes["StreamingFocusStacker"].body) == runtime


def test_the_package_is_marked_typed():
    assert (PACKAGE_DIR / "py.typed").is_file()
    assert STUB.is_file()


def test_stubtest_finds_no_mismatch(tmp_path):
    result = run_mypy(tmp_path, "mypy.stubtest", "tessaplane._core")
    assert result.returncode == 0, result.stdout + result.stderr


# The result of slab_images_py is a list exactly when only_slab is true; the
# stubs say so by overloads, which stubtest does not check against anything.
SLAB_RESULTS = """
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import tessaplane

Image = NDArray[np.uint8] | NDArray[np.uint16]


def results(frames: list[Image], warps: list[NDArray[np.float32]], flag: bool) -> None:
    assert_type(tessaplane.slab_images_py(frames, warps, 2, 0, 2, 4.0, (8, 8)), Image)
    assert_type(tessaplane.slab_images_py(frames, warps, 2, 0, 2, 4.0, (8, 8), only_slab=False), Image)
    assert_type(tessaplane.slab_images_py(frames, warps, 2, 0, 2, 4.0, (8, 8), only_slab=True), list[Image])
    assert_type(tessaplane.slab_images_py(frames, warps, 2, 0, 2, 4.0, (8, 8), only_slab=flag), Image | list[Image])
"""


def test_slab_result_types(tmp_path):
    snippet = tmp_path / "slab_results.py"
    snippet.write_text(SLAB_RESULTS)
    result = run_mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(snippet))
    assert result.returncode == 0, result.stdout + result.stderr


# The engine loads on first use, whichever statement reaches it first, and
# each of them leaves the package whole: every name in place and the module's
# exceptions picklable.
FIRST_USE = {
    "attribute": "tessaplane.run_py",
    "version": "tessaplane.__version__",
    "from the package": "from tessaplane import Interrupted",
    "star": "from tessaplane import *",
    "module from the package": "from tessaplane import _core",
    "module as an attribute": "tessaplane._core",
    "module": "import tessaplane._core",
    "from the module": "from tessaplane._core import Interrupted",
}

LOADED_BY = """
import json, pickle, sys
import tessaplane

report = {"loaded at import": "tessaplane._core" in sys.modules,
          "listed before": sorted(set(tessaplane.__all__) - set(dir(tessaplane)))}
exec(sys.argv[1])
core = sys.modules["tessaplane._core"]
report["missing after"] = sorted(n for n in tessaplane.__all__ if vars(tessaplane).get(n) is not getattr(core, n))
(internal,) = [c for c in BaseException.__subclasses__() if c.__module__ == "_core" and c.__name__ == "InternalError"]
for cls in (core.Interrupted, internal):
    copy = pickle.loads(pickle.dumps(cls("lost", 2)))
    report[cls.__name__] = [type(copy) is cls, list(copy.args)]
print("report", json.dumps(report))
"""


@pytest.mark.parametrize("statement", list(FIRST_USE.values()), ids=list(FIRST_USE))
def test_the_engine_loads_on_first_use(statement):
    done = subprocess.run(
        [sys.executable, "-c", LOADED_BY, statement], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert done.returncode == 0, done.stderr
    (report,) = [line for line in done.stdout.splitlines() if line.startswith("report ")]
    assert json.loads(report.removeprefix("report ")) == {
        "loaded at import": False,
        "listed before": [],
        "missing after": [],
        "Interrupted": [True, ["lost", 2]],
        "InternalError": [True, ["lost", 2]],
    }


def test_type_checkers_see_the_engine_names_and_no_others(tmp_path):
    names = [*tessaplane.__all__, "__version__"]
    lines = ["import tessaplane", "from tessaplane import _core"]
    for name in names:
        lines += [f"reveal_type(tessaplane.{name})", f"reveal_type(_core.{name})"]
    lines.append("tessaplane.not_an_engine_name")
    snippet = tmp_path / "names.py"
    snippet.write_text("\n".join(lines) + "\n")
    result = run_mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(snippet))
    output = result.stdout.splitlines()
    revealed = [line.partition("Revealed type is ")[2] for line in output if "Revealed type is " in line]
    assert len(revealed) == 2 * len(names), result.stdout
    for name, through_package, in_module in zip(names, revealed[::2], revealed[1::2]):
        assert through_package == in_module, name
    errors = [line for line in output if ": error: " in line]
    assert errors == [f'names.py:{len(lines)}: error: Module has no attribute "not_an_engine_name"  [attr-defined]']
