"""Shared fixtures: small focus stacks drawn at run time."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tessaplane import _core

HEIGHT, WIDTH = 48, 64

# The twenty settings of run_py, in the order the function reads them.
RUN_KEYS = (
    "images",
    "no_align",
    "keep_size",
    "crop",
    "no_fill",
    "reference",
    "cull",
    "global_align",
    "no_rotation",
    "no_scale",
    "no_shear",
    "no_translation",
    "full_res",
    "min_shift",
    "levels",
    "sharpness",
    "workers",
    "slab",
    "only_slab",
    "recursive_slab",
)


def box_blur(img: np.ndarray, radius: int) -> np.ndarray:
    """Separable box blur with replicated edges, in float64."""
    out = img.astype(np.float64)
    for axis in (0, 1):
        pad = [(0, 0)] * img.ndim
        pad[axis] = (radius, radius)
        padded = np.pad(out, pad, mode="edge")
        acc = np.zeros_like(out)
        for i in range(2 * radius + 1):
            sl = [slice(None)] * img.ndim
            sl[axis] = slice(i, i + out.shape[axis])
            acc += padded[tuple(sl)]
        out = acc / (2 * radius + 1)
    return out


def sharpness(image: np.ndarray) -> float:
    """Mean squared Laplacian of the grey image: higher is sharper."""
    g = image.astype(np.float64).mean(axis=2)
    lap = 4 * g[1:-1, 1:-1] - g[:-2, 1:-1] - g[2:, 1:-1] - g[1:-1, :-2] - g[1:-1, 2:]
    return float((lap**2).mean())


def make_stack(n: int = 3, height: int = HEIGHT, width: int = WIDTH, depth: int = 8, seed: int = 7):
    """A sharp random texture and n frames, frame i sharp only in the i-th
    vertical band and blurred elsewhere, as a focus stack of a flat scene."""
    rng = np.random.default_rng(seed)
    top = 255 if depth == 8 else 65535
    dtype = np.uint8 if depth == 8 else np.uint16
    truth = rng.integers(0, top + 1, (height, width, 3)).astype(dtype)
    blurred = box_blur(truth, 3)
    frames = []
    for i in range(n):
        f = blurred.copy()
        x0, x1 = i * width // n, (i + 1) * width // n
        f[:, x0:x1] = truth[:, x0:x1]
        frames.append(np.clip(f + 0.5, 0, top).astype(dtype))
    return truth, frames


def run_config(images, **overrides):
    """A complete run_py mapping: no alignment, no culling, automatic levels."""
    config = {
        "images": images,
        "no_align": True,
        "keep_size": False,
        "crop": False,
        "no_fill": False,
        "reference": -1,
        "cull": None,
        "global_align": False,
        "no_rotation": False,
        "no_scale": False,
        "no_shear": False,
        "no_translation": False,
        "full_res": False,
        "min_shift": 5.0,
        "levels": 0,
        "sharpness": 4.0,
        "workers": 0,
        "slab": None,
        "only_slab": False,
        "recursive_slab": False,
    }
    unknown = set(overrides) - set(config)
    assert not unknown, unknown
    config.update(overrides)
    return config


def identity_warps(n: int):
    return [np.array([[1, 0, 0], [0, 1, 0]], np.float32) for _ in range(n)]


@pytest.fixture
def stack():
    """(truth, frames) of three 8-bit 48x64 frames."""
    return make_stack()


@pytest.fixture
def frames(stack):
    return stack[1]


@pytest.fixture
def stack_folder(tmp_path, frames):
    """A folder holding the frames as PNG files, in name order."""
    folder = tmp_path / "stack"
    folder.mkdir()
    for i, f in enumerate(frames):
        _core.write_image(f, str(folder / f"frame_{i + 1:02}.png"))
    return folder


@pytest.fixture
def frame_files(stack_folder):
    return sorted(str(p) for p in stack_folder.iterdir())


# Destinations that are no regular files, named directly or through a link.
SPECIAL_DESTINATIONS = ["character device", "character device through a link", "FIFO", "FIFO through a link"]


def special_destination(folder: Path, kind: str) -> tuple[Path, Path]:
    """Makes the special file of `kind` in `folder`; returns the path to save
    to and the special file. A character device gets /dev/null's numbers;
    where this process may not make devices, the test is skipped."""
    device = kind.startswith("character device")
    special = folder / ("null.png" if device else "fifo.png")
    if device:
        try:
            os.mknod(special, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("this process may not make devices")
    else:
        os.mkfifo(special)
    if not kind.endswith("through a link"):
        return special, special
    link = folder / "out.jpg"
    link.symlink_to(special.name)
    return link, special


def identity(path: Path) -> tuple[int, int, int]:
    """What a file is, as lstat tells: its type and mode, device numbers, inode."""
    st = os.lstat(path)
    return st.st_mode, st.st_rdev, st.st_ino


def not_a_file(destination: Path) -> str:
    """A save's refusal of a destination that is no regular file, in the
    words of its format's writer (the JPEG writer's: it cannot create it)."""
    verb = "could not create" if destination.suffix == ".jpg" else "could not write image"
    return f"{verb} '{destination}': not a regular file"


def run_mypy(tmp_path, *args: str) -> subprocess.CompletedProcess[str]:
    """Runs ``python -m ARGS`` (mypy or one of its tools) in tmp_path, with mypy
    finding the package as staged for these tests, stubs included."""
    package_root = Path(_core.__file__).parent.parent
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=str(package_root)),
        capture_output=True,
        text=True,
        timeout=600,
    )
