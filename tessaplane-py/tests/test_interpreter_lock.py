"""Other Python threads run while a long call works inside the engine.

How this is shown without measuring time. The long call runs on this thread,
and its only callback is `progress`, given as a C callable (print into an
io.StringIO through functools.partial), so the calling thread runs no Python
code while the call lasts and never gives the interpreter lock away by itself.
A watcher thread keeps reading the reports written so far. It can find some
reports but not yet the call's last one only by running between two reports,
that is while the engine works; if the engine kept the lock, the watcher could
run only before or after the call and would find nothing or everything. The
interpreter's own hand-over of the lock to waiting threads is switched off for
the test (a very long switch interval, no garbage collection), so nothing but
the engine's release lets the watcher in. A call may end before the watcher
has had its turn on a busy machine; the call is then simply made again, and
only a generous deadline guards against a hang.
"""

from __future__ import annotations

import functools
import gc
import io
import itertools
import os
import sys
import threading
import time

import numpy as np
import pytest
from conftest import identity_warps, make_stack, run_config

from tessaplane import _core

DEADLINE = 60.0  # seconds; a guard against hangs, never reached when the lock is released


def seen_part_way(start, last):
    """start() prepares one call and returns (read, run): read() gives the text
    reported so far, run() makes the call. Calls are made until the watcher
    has found some text without `last` in it."""
    state = {"read": lambda: "", "seen": False, "done": False}

    def watch():
        while not state["done"]:
            text = state["read"]()
            if text and last not in text:
                state["seen"] = True
                return
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch, daemon=True)
    interval, collecting = sys.getswitchinterval(), gc.isenabled()
    sys.setswitchinterval(1000.0)
    gc.disable()
    try:
        watcher.start()
        give_up = time.monotonic() + DEADLINE
        while not state["seen"]:
            if time.monotonic() > give_up:
                pytest.fail("no other thread ran while the engine worked")
            read, run = start()
            state["read"] = read
            run()
            assert last in read(), "the call's last report is missing"
    finally:
        state["done"] = True
        sys.setswitchinterval(interval)
        if collecting:
            gc.enable()
        watcher.join()


@pytest.mark.parametrize(
    "name", ["run_py", "cull_scores", "align_images_py", "stack_images_py", "slab_images_py", "finish"]
)
def test_long_calls_let_other_threads_run(name):
    _, frames = make_stack(4)
    size = (frames[0].shape[1], frames[0].shape[0])
    warps = identity_warps(4)
    stacker = _core.StreamingFocusStacker(size)
    for f in frames:
        stacker.add_image(f)
    entry, last = {
        "run_py": (lambda p: _core.run_py(run_config(frames), progress=p), "Complete"),
        "cull_scores": (lambda p: _core.cull_scores(frames, size, progress=p), "Scored image_3"),
        "align_images_py": (lambda p: _core.align_images_py(frames, size, progress=p), "Image 4: "),
        "stack_images_py": (lambda p: _core.stack_images_py(frames, warps, 2, 4.0, progress=p), "Stacking complete"),
        "slab_images_py": (
            lambda p: _core.slab_images_py(frames, warps, 2, 0, 2, 4.0, size, progress=p),
            "Stacking complete",
        ),
        "finish": (lambda p: stacker.finish(progress=p), "Stacking complete"),
    }[name]

    def start():
        sink = io.StringIO()
        return sink.getvalue, lambda: entry(functools.partial(print, file=sink))

    seen_part_way(start, last)


def test_cli_main_lets_other_threads_run(tmp_path):
    # The command writes its lines to the process's own standard output, here
    # a fresh file for every call, which the watcher reads.
    folder = tmp_path / "stack"
    folder.mkdir()
    for i, f in enumerate(make_stack(4)[1]):
        _core.write_image(f, str(folder / f"frame_{i}.png"))
    numbers = itertools.count()

    def start():
        out = tmp_path / f"out_{next(numbers)}.txt"
        out.touch()

        def run():
            sys.stdout.flush()
            saved = os.dup(1)
            target = os.open(out, os.O_WRONLY)
            os.dup2(target, 1)
            os.close(target)
            try:
                assert _core.cli_main([str(folder), "--no-align"]) == 0
            finally:
                os.dup2(saved, 1)
                os.close(saved)

        return out.read_text, run

    seen_part_way(start, "Done (")


@pytest.mark.parametrize("name", ["read_image", "write_image"])
def test_file_work_lets_other_threads_run(tmp_path, name):
    # A 16-bit PNG of noise: its coding takes a while and runs no Python code.
    # The calling thread marks the call's start and end itself, with no
    # Python code between the marks and the call that could let the lock go.
    image = np.random.default_rng(3).integers(0, 65536, (1000, 1500, 3), dtype=np.uint16)
    path = str(tmp_path / "frame.png")
    _core.write_image(image, path)
    call = {
        "read_image": lambda: _core.read_image(path),
        "write_image": lambda: _core.write_image(image, path),
    }[name]

    def start():
        marks = {"text": ""}

        def run():
            marks["text"] = "started"
            call()
            marks["text"] += " done"

        return lambda: marks["text"], run

    seen_part_way(start, "done")
    np.testing.assert_array_equal(_core.read_image(path), image)
