#!/usr/bin/env python3
"""Times installations of the ``tessaplane`` command against each other.

    python3 bench/bench_cli.py [--install LABEL=PATH ...] [--stack SPEC ...]
                               [--runs N] [--cache DIR] [--cpus LIST]
                               [--exact] [--save-formats] [-- OPTIONS...]

Each stack is drawn once and cached (``--cache``, default a folder in the
temporary directory): a textured scene with a depth map, every frame sharp
around its own depth and blurred with the distance from it, drifting by about
a pixel and magnified a little more from frame to frame, with a trace of
noise. A stack is named FRAMESxWIDTHxHEIGHT, optionally followed by ``:png16``
for 16-bit PNG frames (JPEG otherwise). The default stacks are

    9x1600x1000  12x2400x1500  16x1600x1000:png16  40x4000x2250

Every installation (``--install LABEL=PATH``, repeatable) is either a Python
interpreter that can import tessaplane (a virtual environment's
``bin/python``) or a folder that holds a ``tessaplane`` package (a build's
``build/python``), run by this interpreter with that folder on PYTHONPATH.
Without ``--install`` the command of this interpreter is timed on its own.

The installations run one after another in rounds (the order alternates from
round to round), each run in a fresh process of its own: ``python -m
tessaplane STACK --keep-size --output RESULT.jpg --timings`` followed by the
options after ``--``. Wall time, the process's peak resident memory (the
rusage of that one child, from wait4), its user and system CPU time and its
minor page faults are taken per run; the table shows the best and the median
run and, from the second installation on, the ratios to the first. The phase
columns come from the arrival times of the command's progress lines: align
(up to "Stacking..."), fuse (up to the last "Fused image"), rest (normalising,
collapsing, converting) and save.

The results are compared sample by sample: the largest difference between the
first installation's last result and each other one's, and between the runs
of one installation (jobs merge in arrival order, so runs may differ by a
few units). Compared as saved, that is after JPEG coding; ``--exact`` adds one
untimed run per installation with a lossless TIFF result and compares those.
With ``-- --workers 1`` the fusion is a single job, so a result does not depend
on the merge order and engines with the same arithmetic compare equal.

``--save-formats`` times saving the first installation's TIFF result (made
with ``--exact``, or made for the purpose) in every format by every
installation's ``write_image``, in 3 interleaved rounds of a process each,
and ends with a Markdown table of the best CPU times and the file sizes per
stack and format (PNG and TIFF keep a 16-bit result's depth, JPEG and WebP
its high bytes), with their ratios.

To see how the command does on fewer cores, pin the whole benchmark, for
example ``taskset -c 0,1 python3 bench/bench_cli.py ...`` or ``--cpus 0,1``:
every run inherits the affinity. The worker pool follows the affinity, while
the automatic number of fusion jobs follows the processors online.

Generating the stacks needs numpy and an importable tessaplane (its
``write_image`` writes the frames): run the script with an installation's
interpreter, or with PYTHONPATH pointing at a build.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

DEFAULT_STACKS = ["9x1600x1000", "12x2400x1500", "16x1600x1000:png16", "40x4000x2250"]
# Bumped whenever the drawing changes, so that stale caches are not reused.
GENERATOR_VERSION = 1


# ---- drawing the stacks ----------------------------------------------------


@dataclass(frozen=True)
class StackSpec:
    frames: int
    width: int
    height: int
    png16: bool

    @staticmethod
    def parse(text: str) -> "StackSpec":
        body, _, kind = text.partition(":")
        if kind not in ("", "png16", "jpg"):
            raise argparse.ArgumentTypeError(f"unknown frame kind '{kind}' in '{text}'")
        try:
            frames, width, height = (int(v) for v in body.split("x"))
        except ValueError:
            raise argparse.ArgumentTypeError(f"a stack is FRAMESxWIDTHxHEIGHT[:png16], got '{text}'")
        if frames < 2 or width < 64 or height < 64:
            raise argparse.ArgumentTypeError(f"stack '{text}' is too small")
        return StackSpec(frames, width, height, kind == "png16")

    @property
    def name(self) -> str:
        return f"{self.frames}x{self.width}x{self.height}" + (":png16" if self.png16 else "")

    @property
    def folder_name(self) -> str:
        kind = "png16" if self.png16 else "jpg"
        return f"{self.frames}x{self.width}x{self.height}-{kind}-v{GENERATOR_VERSION}"


def resample(img: np.ndarray, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
    """Bilinear samples of img at the grid rows x cols (fractional source
    coordinates, clamped to the image): separable, so a scale and a shift cost
    two passes of interpolation."""
    def along(a: np.ndarray, pos: np.ndarray, axis: int) -> np.ndarray:
        n = a.shape[axis]
        pos = np.clip(pos, 0, n - 1)
        lo = np.minimum(np.floor(pos).astype(np.intp), n - 2 if n > 1 else 0)
        hi = np.minimum(lo + 1, n - 1)
        t = (pos - lo).astype(np.float32)
        shape = [1] * a.ndim
        shape[axis] = -1
        t = t.reshape(shape)
        return np.take(a, lo, axis=axis) * (1 - t) + np.take(a, hi, axis=axis) * t

    return along(along(img, rows, 0), cols, 1)


def box_blur(img: np.ndarray, radius: int) -> np.ndarray:
    """A separable box blur applied twice (close to a Gaussian), edges
    clamped; one channel at a time to bound the memory."""
    if radius == 0:
        return img.copy()
    out = np.empty_like(img)
    for ch in range(img.shape[2]):
        plane = img[:, :, ch].astype(np.float64)
        for _ in range(2):
            for axis in (0, 1):
                pad = [(0, 0), (0, 0)]
                pad[axis] = (radius + 1, radius)
                c = np.cumsum(np.pad(plane, pad, mode="edge"), axis=axis)
                n = plane.shape[axis]
                hi = np.take(c, np.arange(2 * radius + 1, 2 * radius + 1 + n), axis=axis)
                lo = np.take(c, np.arange(0, n), axis=axis)
                plane = (hi - lo) / (2 * radius + 1)
        out[:, :, ch] = plane
    return out


def value_noise(rng: np.random.Generator, rows: int, cols: int, cell: int, channels: int) -> np.ndarray:
    """Random values on a grid of cell x cell pixels, interpolated: a smooth
    texture of about that feature size."""
    grid = rng.random((rows // cell + 2, cols // cell + 2, channels), dtype=np.float32)
    return resample(grid, np.arange(rows) / cell, np.arange(cols) / cell)


def draw_scene(rng: np.random.Generator, rows: int, cols: int) -> tuple[np.ndarray, np.ndarray]:
    """A textured RGB scene in 0..1 and its depth map in 0..1."""
    scale = max(rows, cols) / 1600.0
    tex = np.zeros((rows, cols, 3), dtype=np.float32)
    for cell, amp in ((160, 0.35), (40, 0.25), (10, 0.2), (3, 0.15)):
        tex += amp * value_noise(rng, rows, cols, max(1, int(cell * scale)), 3)
    # Hard-edged shapes, as printed or cut objects have.
    shapes = value_noise(rng, rows, cols, max(2, int(24 * scale)), 1)
    tex += 0.3 * (shapes > 0.55).astype(np.float32)
    tex += 0.1 * rng.random((rows, cols, 1), dtype=np.float32)  # fine grain
    lo, hi = np.percentile(tex[::7, ::7], (0.5, 99.5))
    tex = np.clip((tex - lo) / (hi - lo), 0, 1)

    y = np.linspace(0, 1, rows, dtype=np.float32)[:, None]
    x = np.linspace(0, 1, cols, dtype=np.float32)[None, :]
    depth = 0.55 * x + 0.3 * y + 0.35 * value_noise(rng, rows, cols, max(8, int(400 * scale)), 1)[:, :, 0]
    depth = (depth - depth.min()) / (depth.max() - depth.min())
    return tex, depth


def write_stack(folder: Path, spec: StackSpec) -> None:
    from tessaplane import _core

    rng = np.random.default_rng(2024 + spec.frames)
    n, w, h = spec.frames, spec.width, spec.height
    # Room for the drift and the magnification around the frame.
    margin = int(0.04 * max(w, h)) + 8
    rows, cols = h + 2 * margin, w + 2 * margin
    scene, depth = draw_scene(rng, rows, cols)
    radii = [0, 1, 2, 3, 5, 8, 12]
    radii = [max(r, 0) if r == 0 else max(1, round(r * max(w, h) / 1600)) for r in radii]
    blurred = np.stack([box_blur(scene, r) for r in radii])
    del scene
    top = len(radii) - 1
    for i in range(n):
        focus = (i + 0.5) / n
        # Neighbouring frames are about 1.2 blur steps apart at any depth.
        t = np.clip(np.abs(depth - focus) * n * 1.2, 0, top)
        k = np.minimum(t.astype(np.intp), top - 1)
        f = (t - k)[:, :, None]
        frame = (np.take_along_axis(blurred, k[None, :, :, None], axis=0)[0] * (1 - f)
                 + np.take_along_axis(blurred, (k + 1)[None, :, :, None], axis=0)[0] * f)
        # Focus breathing and drift: frame i shows the scene magnified by
        # 1 + 0.0006 i about the centre and moved by about (0.9, -0.5) px a frame.
        mag = 1.0 + 0.0006 * i
        dx = 0.9 * i + 0.3 * np.sin(1.7 * i)
        dy = -0.5 * i + 0.3 * np.cos(2.3 * i)
        src_rows = rows / 2 + (np.arange(h) - h / 2) / mag + dy
        src_cols = cols / 2 + (np.arange(w) - w / 2) / mag + dx
        frame = resample(frame, src_rows, src_cols)
        frame += rng.normal(0, 0.004, size=frame.shape).astype(np.float32)
        if spec.png16:
            img = np.clip(frame * 60000 + 2000, 0, 65535).astype(np.uint16)
            _core.write_image(img, str(folder / f"frame_{i + 1:03}.png"))
        else:
            img = np.clip(frame * 215 + 20.5, 0, 255).astype(np.uint8)
            _core.write_image(img, str(folder / f"frame_{i + 1:03}.jpg"), 92)


def ensure_stack(cache: Path, spec: StackSpec) -> Path:
    folder = cache / spec.folder_name
    done = folder / "complete"
    if done.exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    start = time.perf_counter()
    print(f"drawing {spec.name} into {folder} ...", flush=True)
    write_stack(folder, spec)
    done.write_text("")
    print(f"  done in {time.perf_counter() - start:.1f} s", flush=True)
    return folder


# ---- installations and runs ------------------------------------------------


@dataclass
class Install:
    label: str
    python: str
    env: dict[str, str]

    @staticmethod
    def parse(text: str) -> "Install":
        label, sep, path = text.partition("=")
        if not sep or not label or not path:
            raise argparse.ArgumentTypeError(f"an installation is LABEL=PATH, got '{text}'")
        p = Path(path).expanduser()
        env = dict(os.environ)
        if p.is_dir():
            if not (p / "tessaplane").is_dir():
                raise argparse.ArgumentTypeError(f"{p} holds no tessaplane package")
            env["PYTHONPATH"] = os.pathsep.join([str(p.resolve()), *filter(None, [env.get("PYTHONPATH")])])
            return Install(label, sys.executable, env)
        if not p.exists():
            raise argparse.ArgumentTypeError(f"{p} does not exist")
        # An interpreter imports its own installation: a PYTHONPATH inherited
        # from the benchmark's environment (set to run it from a build, say)
        # would put another one in front of it.
        env.pop("PYTHONPATH", None)
        # A virtual environment's interpreter is a link: keep the path as given.
        return Install(label, str(p.absolute()), env)


@dataclass
class Run:
    wall: float
    peak_mib: float
    user: float
    sys: float
    minflt: int
    phases: dict[str, float]
    stages: dict[str, float]


@dataclass
class Series:
    runs: list[Run] = field(default_factory=list)
    results: list[np.ndarray] = field(default_factory=list)


def phase_times(lines: list[tuple[float, str]], wall: float) -> dict[str, float]:
    """Splits a run at its progress lines: align, fuse, rest, save."""
    def first(prefix: str) -> float | None:
        for t, text in lines:
            if prefix in text:
                return t
        return None

    def last(prefix: str) -> float | None:
        found = None
        for t, text in lines:
            if prefix in text:
                found = t
        return found

    stacking = first("Stacking...") or first("Slabbing...")
    fused = last("Fused image")
    complete = first("Stacking complete") or first("Complete")
    saved = first("Saved:")
    out: dict[str, float] = {}
    if stacking is not None:
        out["align"] = stacking
    if stacking is not None and fused is not None:
        out["fuse"] = fused - stacking
    if fused is not None and saved is not None:
        out["rest"] = (complete or fused) - fused
        out["save"] = saved - (complete or fused)
    out["exit"] = wall - (saved or wall)
    return out


def stage_times(lines: list[tuple[float, str]]) -> dict[str, float]:
    """The command's own --timings report."""
    out: dict[str, float] = {}
    inside = False
    for _, text in lines:
        if text.strip() == "Timings":
            inside = True
            continue
        if inside:
            parts = text.split()
            if len(parts) >= 2 and parts[1].endswith("s"):
                try:
                    out[parts[0]] = float(parts[1][:-1])
                except ValueError:
                    pass
    return out


def run_once(inst: Install, folder: Path, output: Path, extra: list[str]) -> Run:
    cmd = [inst.python, "-m", "tessaplane", str(folder), "--keep-size", "--output", str(output),
           "--timings", *extra]
    if output.exists():
        output.unlink()
    lines: list[tuple[float, str]] = []
    start = time.perf_counter()
    with tempfile.TemporaryFile("w+") as errors:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors, env=inst.env, text=True,
                                bufsize=1)
        assert proc.stdout is not None
        for line in proc.stdout:
            lines.append((time.perf_counter() - start, line.rstrip("\n")))
        # wait4 gives this child's own rusage (and that of any process it
        # waited for), not the running maximum over every child of the
        # benchmark.
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.stdout.close()
        errors.seek(0)
        err = errors.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{inst.label} failed on {folder} (exit {proc.returncode}):\n{err}")
    return Run(wall, usage.ru_maxrss / 1024.0, usage.ru_utime, usage.ru_stime, usage.ru_minflt,
               phase_times(lines, wall), stage_times(lines))


def read_result(path: Path) -> np.ndarray:
    from tessaplane import _core

    return _core.read_image(str(path))


def max_difference(a: np.ndarray, b: np.ndarray) -> tuple[int, int]:
    """The largest absolute sample difference and the number of samples that differ."""
    if a.shape != b.shape or a.dtype != b.dtype:
        return (-1, -1)
    d = np.abs(a.astype(np.int32) - b.astype(np.int32))
    return int(d.max()), int(np.count_nonzero(d))


# ---- saving in every format -----------------------------------------------

SAVE_SCRIPT = r"""
import json, os, sys, time
from tessaplane import _core
src, out_dir = sys.argv[1], sys.argv[2]
img = _core.read_image(src)
report = {"shape": list(img.shape), "bits": img.itemsize * 8}
# Untimed: the first save of a process also pays for the memory it is the
# first to touch.
_core.write_image(img, os.path.join(out_dir, "warm-up.jpg"))
for ext in sys.argv[3].split(","):
    path = os.path.join(out_dir, "saved." + ext)
    wall, cpu = time.perf_counter(), time.process_time()
    _core.write_image(img, path)
    report[ext] = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu,
                   "size": os.path.getsize(path)}
print(json.dumps(report))
"""

SAVE_FORMATS = ("jpg", "png", "tif", "webp")


def save_formats(installs: list[Install], source: Path, scratch: Path, rounds: int) -> dict[str, dict]:
    """Each installation saves the image once per format in a process of its
    own, round after round, the order alternating; the best wall and CPU
    times of the rounds are kept."""
    out: dict[str, dict] = {}
    for r in range(rounds):
        for inst in installs if r % 2 == 0 else installs[::-1]:
            folder = scratch / f"save-{inst.label}"
            folder.mkdir(parents=True, exist_ok=True)
            done = subprocess.run([inst.python, "-c", SAVE_SCRIPT, str(source), str(folder),
                                   ",".join(SAVE_FORMATS)],
                                  env=inst.env, capture_output=True, text=True, check=True)
            report = json.loads(done.stdout)
            best = out.setdefault(inst.label, report)
            for ext in SAVE_FORMATS:
                for key in ("wall", "cpu"):
                    best[ext][key] = min(best[ext][key], report[ext][key])
    return out


# ---- report ------------------------------------------------------------------


def fmt_ratio(x: float, base: float) -> str:
    return f"{x / base:5.2f}x" if base > 0 else "   - "


def report_stack(spec: StackSpec, installs: list[Install], series: dict[str, Series]) -> None:
    print(f"\n{spec.name}  ({len(series[installs[0].label].runs)} runs each)")
    head = (f"  {'install':10} {'wall best':>9} {'median':>7} {'peak MiB':>8} {'max':>6} {'user s':>7} "
            f"{'sys s':>6} {'faults':>8} | {'align':>6} {'fuse':>6} {'rest':>5} {'save':>5}"
            f" | {'wall':>6} {'peak':>6}")
    print(head)
    base = series[installs[0].label]
    b_wall = min(r.wall for r in base.runs)
    b_peak = min(r.peak_mib for r in base.runs)
    for inst in installs:
        s = series[inst.label]
        best = min(s.runs, key=lambda r: r.wall)
        walls = [r.wall for r in s.runs]
        peaks = [r.peak_mib for r in s.runs]
        ph = best.phases
        ratio = ""
        if inst is not installs[0]:
            ratio = f" | {fmt_ratio(min(walls), b_wall)} {fmt_ratio(min(peaks), b_peak)}"
        print(f"  {inst.label:10} {min(walls):8.2f}s {statistics.median(walls):6.2f}s {min(peaks):8.0f} "
              f"{max(peaks):6.0f} {best.user:7.2f} {best.sys:6.2f} {best.minflt:8d} | "
              f"{ph.get('align', 0):6.2f} {ph.get('fuse', 0):6.2f} {ph.get('rest', 0):5.2f} "
              f"{ph.get('save', 0):5.2f}{ratio}")


def report_saves(installs: list[Install], saves: dict[str, dict[str, dict]]) -> None:
    """One Markdown table over every stack's result: the CPU time and file size
    of each format per installation, and from the second installation on
    their ratios to the first. A save runs on one thread, so its CPU time is
    its wall time on an idle core, and unlike the wall time it does not grow
    with the load of a shared machine."""
    labels = [i.label for i in installs]
    head = ["result", "format"]
    for label in labels:
        head += [f"{label} CPU", f"{label} size"]
    for label in labels[1:]:
        head += [f"{label} CPU ratio", f"{label} size ratio"]
    print("\nSaving each result with write_image (CPU time, best of 3 interleaved rounds):\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for stack, by_label in saves.items():
        first = by_label[labels[0]]
        rows, cols = first["shape"][:2]
        for ext in SAVE_FORMATS:
            bits = first["bits"] if ext in ("png", "tif") else 8
            cells = [f"{stack}: {cols}x{rows} {first['bits']}-bit", f"{ext} ({bits}-bit file)"]
            for label in labels:
                m = by_label[label][ext]
                cells += [f"{m['cpu']:.3f} s", f"{m['size'] / 2**20:.2f} MiB"]
            for label in labels[1:]:
                m, m0 = by_label[label][ext], first[ext]
                cells += [fmt_ratio(m["cpu"], m0["cpu"]).strip(), fmt_ratio(m["size"], m0["size"]).strip()]
            print("| " + " | ".join(cells) + " |")


def report_differences(installs: list[Install], series: dict[str, Series], what: str) -> None:
    first = series[installs[0].label]
    parts = []
    for inst in installs:
        s = series[inst.label]
        if not s.results:
            continue
        if inst is not installs[0] and first.results:
            m, count = max_difference(first.results[-1], s.results[-1])
            parts.append(f"{inst.label} vs {installs[0].label}: max {m} ({count} samples)")
        within = [max_difference(s.results[0], r) for r in s.results[1:]]
        if within:
            m = max(w[0] for w in within)
            parts.append(f"{inst.label} between runs: max {m}")
    if parts:
        print(f"  differences ({what}): " + "; ".join(parts))


def main() -> int:
    argv = sys.argv[1:]
    extra: list[str] = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1 :]
        argv = argv[: argv.index("--")]
    ap = argparse.ArgumentParser(usage="%(prog)s [options] [-- COMMAND OPTIONS...]",
                                 description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--install", action="append", type=Install.parse, default=[],
                    help="LABEL=PYTHON or LABEL=FOLDER holding the package (repeatable; the first is the baseline)")
    ap.add_argument("--stack", action="append", type=StackSpec.parse, default=[],
                    help="FRAMESxWIDTHxHEIGHT[:png16] (repeatable; default: the four reference stacks)")
    ap.add_argument("--runs", type=int, default=3, help="timed runs per installation and stack (default 3; 0 skips them: only draws the "
                         "stacks and does what --exact and --save-formats ask)")
    ap.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "tessaplane-bench",
                    help="folder of the drawn stacks and the results")
    ap.add_argument("--cpus", help="run everything on these processors, e.g. 0,1 (like taskset -c)")
    ap.add_argument("--exact", action="store_true",
                    help="also compare lossless TIFF results (one more untimed run per installation)")
    ap.add_argument("--save-formats", action="store_true",
                    help="time saving a result in every format with each installation")
    ap.add_argument("--json", type=Path, help="also write every measurement to this file")
    args = ap.parse_args(argv)

    if args.cpus:
        cpus = {int(c) for part in args.cpus.split(",") for c in
                (range(int(part.split("-")[0]), int(part.split("-")[1]) + 1) if "-" in part else [part])}
        os.sched_setaffinity(0, cpus)
    installs: list[Install] = args.install or [Install("this", sys.executable, dict(os.environ))]
    labels = [i.label for i in installs]
    if len(set(labels)) != len(labels):
        raise SystemExit("installation labels must differ")
    stacks: list[StackSpec] = args.stack or [StackSpec.parse(s) for s in DEFAULT_STACKS]
    cache: Path = args.cache
    cache.mkdir(parents=True, exist_ok=True)

    print(f"processors: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()} online; "
          f"runs: {args.runs}; options: --keep-size {' '.join(extra)}".rstrip())
    for inst in installs:
        path = inst.env.get("PYTHONPATH")
        print(f"  {inst.label}: {inst.python}" + (f" (PYTHONPATH={path})" if path else ""))
    record: dict[str, dict] = {}
    all_saves: dict[str, dict[str, dict]] = {}
    for spec in stacks:
        folder = ensure_stack(cache, spec)
        if args.runs == 0 and not (args.exact or args.save_formats):  # only draw the stacks
            continue
        results = cache / "results" / spec.folder_name
        results.mkdir(parents=True, exist_ok=True)
        series = {i.label: Series() for i in installs}
        for r in range(args.runs):
            order = installs if r % 2 == 0 else installs[::-1]
            for inst in order:
                out = results / f"{inst.label}-{r}.jpg"
                series[inst.label].runs.append(run_once(inst, folder, out, extra))
                series[inst.label].results.append(read_result(out))
        if args.runs > 0:
            report_stack(spec, installs, series)
            report_differences(installs, series, "JPEG results")
        exact: dict[str, Series] = {}
        if args.exact or args.save_formats:
            for inst in installs:
                out = results / f"{inst.label}-exact.tif"
                run_once(inst, folder, out, extra)
                exact[inst.label] = Series(results=[read_result(out)])
            if args.exact:
                report_differences(installs, exact, "TIFF results")
        saves = {}
        if args.save_formats:
            saves = save_formats(installs, results / f"{installs[0].label}-exact.tif", results, 3)
            all_saves[spec.name] = saves
        record[spec.name] = {
            label: [vars(r) for r in s.runs] for label, s in series.items()
        } | ({"save": saves} if saves else {})
        sys.stdout.flush()
    if all_saves:
        report_saves(installs, all_saves)
    if args.json:
        args.json.write_text(json.dumps(record, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
