"""The README's Python examples run as written against the sample stack, and
type-check against the package's stubs."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import run_mypy, sharpness

import tessaplane

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SAMPLES = ROOT / "samples" / "stack"

# Each way of use, the call that marks its example, and the file it writes.
WAYS = [
    ("whole run", "run_py(", "stacked.jpg"),
    ("stage by stage", "stack_images_py(", "stacked.jpg"),
    ("streaming", "StreamingFocusStacker(", "stacked.jpg"),
]


def python_blocks() -> list[str]:
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Python\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, "the README has no Python section"
    return re.findall(r"^```python\n(.*?)^```", section.group(1), re.S | re.M)


def example(marker: str) -> str:
    (block,) = [b for b in python_blocks() if marker in b]
    return block


@pytest.fixture
def workdir(tmp_path):
    """A folder in which the examples find the sample stack where they would
    in the repository."""
    (tmp_path / "samples").mkdir()
    (tmp_path / "samples" / "stack").symlink_to(SAMPLES, target_is_directory=True)
    return tmp_path


@pytest.mark.parametrize("way, marker, output", WAYS, ids=[w[0] for w in WAYS])
def test_example_runs_and_stacks_the_sample(workdir, way, marker, output):
    script = workdir / "example.py"
    script.write_text(example(marker), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, str(script)], cwd=workdir, capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stdout + result.stderr

    frames = [tessaplane.read_image(str(p)) for p in sorted(SAMPLES.iterdir())]
    fused = tessaplane.read_image(str(workdir / output))
    rows, cols = frames[0].shape[:2]
    # The canvas holds the aligned frames, which drift by a few pixels.
    assert rows <= fused.shape[0] <= rows * 1.05 and cols <= fused.shape[1] <= cols * 1.05
    # Each frame is sharp in one part of the scene only; the fusion everywhere.
    assert sharpness(fused) > 1.2 * max(sharpness(f) for f in frames)


def test_examples_type_check(tmp_path):
    files = []
    for way, marker, _ in WAYS:
        path = tmp_path / f"example_{way.replace(' ', '_')}.py"
        path.write_text(example(marker), encoding="utf-8")
        files.append(str(path))
    result = run_mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *files)
    assert result.returncode == 0, result.stdout + result.stderr
