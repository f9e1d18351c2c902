"""The package's public face: its names, what pydoc shows of them, and the
type stubs that describe the extension module to editors and type checkers."""

from __future__ import annotations

import ast
import pydoc
from pathlib import Path

from conftest import run_mypy

import tessaplane
from tessaplane import _core

PACKAGE_DIR = Path(tessaplane.__file__).parent
STUB = PACKAGE_DIR / "_core.pyi"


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
