#!/usr/bin/env python3
"""Times how long a stop request takes to end a run, per stage, for
installations side by side.

    python3 bench/bench_stop.py [--install LABEL=PATH ...] [--stack SPEC]
                                [--runs N] [--cache DIR] [--settings NAME ...]
                                [--json FILE]

Installations and stacks are given as for bench_cli.py (whose drawing and
cache this script shares; the default stack is 12x2400x1500). Every
measurement runs in a fresh process of its own, the installations one after
another in alternating order. Two roads are measured:

* the command, ``python -m tessaplane STACK --keep-size --output RESULT.jpg``
  with the settings' options, sent SIGTERM or SIGINT (``os.kill``): the time
  from the signal to the end of the process;
* ``run_py`` with the same settings and an ``interrupt`` callback that
  answers true from the request on: the time from the request to the moment
  ``run_py`` raises ``Interrupted``.

The request is made in each stage:

* culling: when "Culling unfocused images..." is reported;
* preparation (alignment loading and preparing the frames): when
  "Aligning (...)..." is reported;
* registration: when the first registered frame is reported, or half-way
  through the alignment (as long as an unstopped run of the same
  installation takes from "Aligning" to "Stacking...") if that comes first:
  global alignment reports its frames only near its end, while preparation
  is about a quarter of it at full size;
* fusion: when "Fusing (N workers)..." is reported.

Settings (``--settings``, repeatable; all by default): ``full-res`` is
``--full-res --global-align --cull 0``, ``default`` is ``--cull 0`` (a
threshold of 0 keeps every frame: culling runs but changes nothing), and
``one-job`` is ``--workers 1 --cull 0``, whose fusion is a single job of
every frame.

Before the stopped runs, one unstopped run per installation, road and
settings gives each stage's length, printed beside the latencies: a stop
should take a small part of the stage it lands in. The table shows the
median latency over the runs (and the largest in brackets).

Run it with an interpreter that has numpy; drawing a missing stack also
needs an importable tessaplane (see bench_cli.py).
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_cli  # noqa: E402  (shares the stack drawing, its cache and Install)

SETTINGS = {
    "full-res": ["--full-res", "--global-align", "--cull", "0"],
    "default": ["--cull", "0"],
    "one-job": ["--workers", "1", "--cull", "0"],
}

# stage -> (the report that starts it, how far into alignment the request
# comes instead, None: at the report; a report that makes the request at once
# if it comes before that)
STAGES = {
    "culling": ("Culling unfocused images...", None, None),
    "preparation": ("Aligning (", None, None),
    "registration": ("Aligning (", 0.5, "Image "),
    "fusion": ("Fusing (", None, None),
}

ROADS = ("SIGTERM", "SIGINT", "run_py")

# The child for run_py: settings as command-line options (the few this
# benchmark uses), the trigger, and it prints one JSON line.
RUN_PY = r"""
import json, sys, threading, time
from tessaplane import _core
folder, options, trigger, delay, early = (sys.argv[1], json.loads(sys.argv[2]), sys.argv[3],
                                         float(sys.argv[4]), sys.argv[5])
config = {"images": folder, "no_align": False, "keep_size": True, "crop": False, "no_fill": False,
          "reference": -1, "cull": None, "global_align": False, "no_rotation": False,
          "no_scale": False, "no_shear": False, "no_translation": False, "full_res": False,
          "min_shift": 5.0, "levels": 0, "sharpness": 4.0, "workers": 0, "slab": None,
          "only_slab": False, "recursive_slab": False}
i = 0
while i < len(options):
    o = options[i]
    if o == "--cull":
        config["cull"] = float(options[i + 1]); i += 1
    elif o == "--full-res":
        config["full_res"] = True
    elif o == "--global-align":
        config["global_align"] = True
    elif o == "--workers":
        config["workers"] = int(options[i + 1]); i += 1
    else:
        raise SystemExit("unknown option " + o)
    i += 1
start = time.perf_counter()
lines = []
asked = []  # the time of the request, once made
def request():
    if not asked:
        asked.append(time.perf_counter())
def progress(fraction, stage, message):
    now = time.perf_counter()
    lines.append((now - start, message))
    if early and message.startswith(early):
        request()
    if trigger and message.startswith(trigger):
        if delay > 0:
            threading.Timer(delay, request).start()
        else:
            request()
def interrupt():
    return bool(asked)
outcome = "finished"
try:
    _core.run_py(config, progress=progress, interrupt=interrupt if trigger else None)
except _core.Interrupted:
    outcome = "interrupted"
end = time.perf_counter()
print(json.dumps({"outcome": outcome, "wall": end - start,
                  "latency": end - asked[0] if asked else None, "lines": lines}))
"""


def stage_lengths(lines: list[tuple[float, str]], wall: float) -> dict[str, float]:
    """The length of each stage of an unstopped run, from its reports."""
    def first(prefix: str) -> float | None:
        return next((t for t, text in lines if prefix in text), None)

    out: dict[str, float] = {}
    culling, aligning = first("Culling unfocused images..."), first("Aligning (")
    stacking, fusing = first("Stacking..."), first("Fusing (")
    complete = first("Stacking complete") or wall
    if culling is not None and aligning is not None:
        out["culling"] = aligning - culling
    if aligning is not None and stacking is not None:
        out["alignment"] = stacking - aligning
    if fusing is not None:
        out["fusion"] = complete - fusing
    return out


def command(inst: bench_cli.Install, folder: Path, output: Path, options: list[str]) -> list[str]:
    return [inst.python, "-m", "tessaplane", str(folder), "--keep-size", "--output", str(output), *options]


def run_command(inst: bench_cli.Install, folder: Path, output: Path, options: list[str],
                trigger: str | None = None, delay: float = 0.0, early: str | None = None,
                sig: int = signal.SIGTERM) -> dict:
    """One command run; with a trigger, the signal is sent when a line
    starting with it (after the percentage) is printed, or `delay` seconds
    later, or when a line starting with `early` comes first."""
    lines: queue.Queue[tuple[float, str] | None] = queue.Queue()
    start = time.perf_counter()
    # A background job inherits SIGINT ignored, and the command leaves an
    # ignored signal alone: the child gets the default back.
    proc = subprocess.Popen(command(inst, folder, output, options), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=inst.env, text=True, bufsize=1,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert proc.stdout is not None

    def read() -> None:
        for line in proc.stdout:
            lines.put((time.perf_counter() - start, line.rstrip("\n")))
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    seen: list[tuple[float, str]] = []
    asked: float | None = None
    deadline: float | None = None
    while True:
        timeout = None if deadline is None else max(0.0, deadline - time.perf_counter())
        try:
            item = lines.get(timeout=timeout)
        except queue.Empty:
            item = ()
        if item is None:
            break
        if item:
            seen.append(item)
            # A progress line is "  NN.N%  message".
            text = item[1].split("%", 1)[-1].strip()
            if trigger and deadline is None and asked is None and text.startswith(trigger):
                deadline = time.perf_counter() + delay
            if early and asked is None and text.startswith(early):
                deadline = time.perf_counter()
        if deadline is not None and asked is None and time.perf_counter() >= deadline:
            asked = time.perf_counter()
            proc.send_signal(sig)
    proc.wait()
    end = time.perf_counter()
    reader.join()
    return {"outcome": "interrupted" if proc.returncode != 0 else "finished", "status": proc.returncode,
            "wall": end - start, "latency": end - asked if asked is not None else None, "lines": seen}


def run_py(inst: bench_cli.Install, folder: Path, options: list[str], trigger: str | None = None,
           delay: float = 0.0, early: str | None = None) -> dict:
    done = subprocess.run([inst.python, "-c", RUN_PY, str(folder), json.dumps(options), trigger or "",
                           str(delay), early or ""], env=inst.env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} s ({max(values):.2f})"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--install", action="append", type=bench_cli.Install.parse, default=[],
                    help="LABEL=PYTHON or LABEL=FOLDER holding the package (repeatable; the first is the baseline)")
    ap.add_argument("--stack", type=bench_cli.StackSpec.parse, default=bench_cli.StackSpec.parse("12x2400x1500"))
    ap.add_argument("--runs", type=int, default=3, help="stopped runs per installation, stage and road (default 3)")
    ap.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "tessaplane-bench",
                    help="folder of the drawn stacks and the results (shared with bench_cli.py)")
    ap.add_argument("--settings", action="append", choices=sorted(SETTINGS), default=[],
                    help="settings to measure (repeatable; default: all)")
    ap.add_argument("--json", type=Path, help="also write every measurement to this file")
    args = ap.parse_args()

    installs: list[bench_cli.Install] = args.install or [bench_cli.Install("this", sys.executable, dict(os.environ))]
    labels = [i.label for i in installs]
    if len(set(labels)) != len(labels):
        raise SystemExit("installation labels must differ")
    settings = args.settings or list(SETTINGS)
    args.cache.mkdir(parents=True, exist_ok=True)
    folder = bench_cli.ensure_stack(args.cache, args.stack)
    scratch = args.cache / "results" / (args.stack.folder_name + "-stop")
    scratch.mkdir(parents=True, exist_ok=True)
    output = scratch / "result.jpg"

    print(f"processors: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()} online; stack {args.stack.name}; "
          f"runs: {args.runs}")
    for inst in installs:
        path = inst.env.get("PYTHONPATH")
        print(f"  {inst.label}: {inst.python}" + (f" (PYTHONPATH={path})" if path else ""))

    record: dict = {}
    for name in settings:
        options = SETTINGS[name]
        # Unstopped runs: the stage lengths, and the alignment length the
        # registration's request is timed from.
        lengths: dict[str, dict[str, dict[str, float]]] = {}
        for inst in installs:
            cmd = run_command(inst, folder, output, options)
            py = run_py(inst, folder, options)
            lengths[inst.label] = {"command": stage_lengths(cmd["lines"], cmd["wall"]),
                                   "run_py": stage_lengths([tuple(x) for x in py["lines"]], py["wall"])}
        latencies: dict[str, dict[str, dict[str, list[float]]]] = {
            stage: {road: {label: [] for label in labels} for road in ROADS} for stage in STAGES}
        missed: dict[str, int] = {}
        for stage, (trigger, into_alignment, early) in STAGES.items():
            for road in ROADS:
                for r in range(args.runs):
                    for inst in installs if r % 2 == 0 else installs[::-1]:
                        which = "run_py" if road == "run_py" else "command"
                        delay = 0.0
                        if into_alignment is not None:
                            delay = into_alignment * lengths[inst.label][which].get("alignment", 0.0)
                        if road == "run_py":
                            m = run_py(inst, folder, options, trigger, delay, early)
                        else:
                            sig = signal.SIGTERM if road == "SIGTERM" else signal.SIGINT
                            m = run_command(inst, folder, output, options, trigger, delay, early, sig)
                        if m["latency"] is None or m["outcome"] != "interrupted":
                            key = f"{stage}/{road}/{inst.label}"
                            missed[key] = missed.get(key, 0) + 1
                            continue
                        latencies[stage][road][inst.label].append(m["latency"])
        record[name] = {"lengths": lengths, "latencies": latencies, "missed": missed}

        print(f"\nSettings {name}: {' '.join(options)}; latency from the request to the end, median (max) "
              f"of {args.runs}\n")
        head = ["stage", "stage length (command / run_py)"]
        for road in ROADS:
            head += [f"{road} {label}" for label in labels]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for stage in STAGES:
            length_of = "alignment" if stage in ("preparation", "registration") else stage
            cells = [stage, "; ".join(
                f"{label} {lengths[label]['command'].get(length_of, 0):.2f} / "
                f"{lengths[label]['run_py'].get(length_of, 0):.2f} s" for label in labels)]
            for road in ROADS:
                cells += [fmt(latencies[stage][road][label]) for label in labels]
            print("| " + " | ".join(cells) + " |")
        if missed:
            print("\nruns that ended before their request (not counted): " +
                  ", ".join(f"{k} x{v}" for k, v in sorted(missed.items())))
        sys.stdout.flush()
    if args.json:
        args.json.write_text(json.dumps(record, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
