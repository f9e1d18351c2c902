"""A program that exits while daemon threads are inside the engine ends with
the status it asked for: no crash and no hang.

The child starts two daemon threads, each in run_py on the same folder, and
calls sys.exit(0) as soon as one of them reports the stage it is given, so
that the exit meets the engine at work in every stage without measuring
time: loading, alignment (its frames prepared and registered on the pool),
fusion. Or each thread feeds a streaming stacker, and the exit comes as the
second frame goes in.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from conftest import make_stack, run_config

from tessaplane import _core

DEADLINE = 120  # seconds; a guard against hangs, far beyond one run

CHILD = r"""
import sys, threading
from tessaplane import _core

config, stage = eval(sys.argv[1]), sys.argv[2]
reached = threading.Event()

def progress(fraction, reported, message):
    if reported == stage:
        reached.set()

def feed():
    files = _core.list_image_files(config["images"])
    frames = [_core.read_image(path) for path in files]
    stacker = _core.StreamingFocusStacker((frames[0].shape[1], frames[0].shape[0]), preview_scale=0.5)
    for i, frame in enumerate(frames):
        if i == 1:
            reached.set()  # the frames from the second on are registered as they come
        stacker.add_image(frame)
    stacker.finish(progress=progress)

for _ in range(2):
    if stage == "streaming":
        threading.Thread(target=feed, daemon=True).start()
    else:
        threading.Thread(target=_core.run_py, args=(config, progress), daemon=True).start()
reached.wait()
sys.exit(0)
"""

STAGES = ["loading", "aligning", "stacking"]


def test_exit_while_daemon_threads_run_the_engine(tmp_path):
    folder = tmp_path / "stack"
    folder.mkdir()
    for i, f in enumerate(make_stack(12, height=250, width=400)[1]):
        _core.write_image(f, str(folder / f"frame_{i:02}.jpg"))
    config = run_config(str(folder), no_align=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    ends = []
    for stage in [STAGES[run % len(STAGES)] for run in range(20)] + ["streaming"] * 6:
        done = subprocess.run(
            [sys.executable, "-c", CHILD, repr(config), stage],
            capture_output=True, text=True, env=env, timeout=DEADLINE,
        )
        ends.append((stage, done.returncode, done.stderr[-500:]))
    assert [end for end in ends if end[1:] != (0, "")] == []
