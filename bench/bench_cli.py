#!/usr/bin/env python3
"""Times the ``tessaplane`` command on generated focus stacks.

    python3 bench/bench_cli.py [FRAMESxWIDTHxHEIGHT ...] [--keep DIR] [-- OPTIONS...]

Defaults to the two reference stacks, 9x1600x1000 and 40x4000x2250. Each stack
is drawn once (a detailed texture, every frame sharp in its own band of rows,
blurred elsewhere and shifted by a fraction of a pixel per frame), written as
JPEG files, and stacked by ``python3 -m tessaplane`` in a fresh process. Wall
time and the process's peak resident memory are printed per stack. Options
after ``--`` are passed to the command.

Needs numpy and an installed tessaplane (or PYTHONPATH pointing at a build).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from tessaplane import _core


def box_blur(img: np.ndarray, radius: int) -> np.ndarray:
    """A separable box blur (applied twice: close to a Gaussian), edges clamped."""
    out = img.astype(np.float32)
    for _ in range(2):
        for axis in (0, 1):
            pad = [(0, 0)] * out.ndim
            pad[axis] = (radius + 1, radius)
            c = np.cumsum(np.pad(out, pad, mode="edge"), axis=axis, dtype=np.float64)
            n = out.shape[axis]
            hi = np.take(c, np.arange(2 * radius + 1, 2 * radius + 1 + n), axis=axis)
            lo = np.take(c, np.arange(0, n), axis=axis)
            out = ((hi - lo) / (2 * radius + 1)).astype(np.float32)
    return out


def write_stack(folder: Path, frames: int, width: int, height: int) -> None:
    rng = np.random.default_rng(7)
    sharp = rng.integers(0, 256, size=(height + 16, width + 16, 3)).astype(np.float32)
    sharp = box_blur(sharp, 1)
    soft = box_blur(sharp, 6)
    rows = np.arange(height + 16)
    for i in range(frames):
        band = (rows * frames // (height + 16)) == i
        frame = np.where(band[:, None, None], sharp, soft)
        # Drift by 0.5 px per frame (a whole pixel every other frame) so that
        # alignment has real work.
        dx = (i // 2) % 8
        dy = (i // 2) % 5
        crop = frame[dy : dy + height, dx : dx + width]
        _core.write_image(np.clip(crop + 0.5, 0, 255).astype(np.uint8), str(folder / f"f{i:03}.jpg"), 92)


def run(folder: Path, extra: list[str]) -> tuple[float, float]:
    out = folder.parent / "stacked.jpg"
    cmd = [sys.executable, "-m", "tessaplane", str(folder), "--output", str(out), *extra]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"tessaplane failed on {folder}")
    return wall, usage.ru_maxrss / 1024.0


def main() -> int:
    argv = sys.argv[1:]
    extra: list[str] = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1 :]
        argv = argv[: argv.index("--")]
    keep = None
    if "--keep" in argv:
        i = argv.index("--keep")
        keep = Path(argv[i + 1])
        del argv[i : i + 2]
    cases = argv or ["9x1600x1000", "40x4000x2250"]
    root = Path(tempfile.mkdtemp(prefix="tp_bench_")) if keep is None else keep
    try:
        for case in cases:
            frames, width, height = (int(v) for v in case.split("x"))
            folder = root / case / "frames"
            if not folder.exists():
                folder.mkdir(parents=True)
                write_stack(folder, frames, width, height)
            wall, peak = run(folder, extra)
            print(f"{frames:3} frames of {width}x{height}: {wall:6.2f} s wall, peak RSS {peak:7.0f} MiB")
    finally:
        if keep is None:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
