"""Ctrl-C during a long call on the main thread ends the engine operation at its
next poll and raises KeyboardInterrupt (or what the program's own SIGINT
handler raises), with or without callbacks; calls on other threads run on.

The cases run in a child process, in a session of its own, which sends
SIGINT to its own process group (os.killpg, which, unlike os.kill, runs no
handler itself) from C code that goes straight on into the call:

    results.extend(map(operator.call, [send_sigint, the_call]))

so the signal is pending, with no handler run yet, when the call starts, and
the first point where the interpreter can run the handler is inside the
call. A call that heeds signals ends there, and `results` holds only
killpg's None; one that does not returns its value into `results` before the
interpreter raises. That the call ends at a poll, not before it starts, shows
in a handler that does not raise: it runs during the call, and the call still
returns its value.

With a progress callback, the handler runs in the callback, at the stage's
first report. To see that the call then ends at its next poll, SIGUSR1 is
sent along with SIGINT: its handler waits for the next point that runs
handlers, which for a call that polled on would come during the call.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import make_stack

from tessaplane import _core

DEADLINE = 120  # seconds; a guard against hangs, far beyond these runs

CHILD = r"""
import functools, json, operator, os, signal, sys, threading
from tessaplane import _core
sys.path.insert(0, sys.argv[3])
from conftest import identity_warps, run_config

folder, cases = sys.argv[1], json.loads(sys.argv[2])
size = _core.probe_size(_core.list_image_files(folder)[0])
n = len(_core.list_image_files(folder))
warps = identity_warps(n)
stacker = _core.StreamingFocusStacker(size)
for path in _core.list_image_files(folder):
    stacker.add_image(_core.read_image(path))
calls = {
    "run_py, aligning": functools.partial(_core.run_py, run_config(folder, no_align=False)),
    "run_py, stacking": functools.partial(_core.run_py, run_config(folder)),
    "cull_scores": functools.partial(_core.cull_scores, folder, size),
    "align_images_py": functools.partial(_core.align_images_py, folder, size),
    "stack_images_py": functools.partial(_core.stack_images_py, folder, warps, 2, 4.0),
    "slab_images_py": functools.partial(_core.slab_images_py, folder, warps, 2, 0, 2, 4.0, size),
    "finish": stacker.finish,
}
send = functools.partial(os.killpg, 0, signal.SIGINT)

class Stop(Exception):
    pass

for call, how in cases:
    results, handled = [], []
    def raising(signum, frame):
        raise Stop()
    def quiet(signum, frame):
        handled.append(len(results))
    def probe(signum, frame):
        handled.append(phase)
    signal.signal(signal.SIGINT, {"raising": raising, "quiet": quiet}.get(how, signal.default_int_handler))
    signal.signal(signal.SIGUSR1, probe)
    stage, sent = call.partition(", ")[2], []
    def progress(fraction, reported, message):
        if reported == stage and not sent:
            sent.append(reported)
            # Both pending at once: SIGINT's handler runs first, here, and
            # SIGUSR1's waits for the next point that runs handlers.
            list(map(operator.call, [functools.partial(os.killpg, 0, signal.SIGUSR1), send]))
    outcome = "returned"
    phase = "during the call"
    try:
        if how == "in progress":
            results.extend(map(operator.call, [functools.partial(calls[call], progress=progress)]))
        elif call == "run_py on another thread":
            worker = threading.Thread(
                target=lambda: results.append(_core.run_py(run_config(folder, no_align=False))))
            worker.start()
            try:
                send()
            finally:
                worker.join()
        else:
            results.extend(map(operator.call, [send, calls[call]]))
    except BaseException as e:
        # First: nothing between the call's end and here runs a handler.
        phase = "after the call"
        outcome = type(e).__name__
    print(json.dumps([call, how, outcome, len(results), handled]), flush=True)
"""


@pytest.fixture(scope="module")
def twelve_frames(tmp_path_factory):
    folder = tmp_path_factory.mktemp("twelve")
    for i, f in enumerate(make_stack(12, height=120, width=160)[1]):
        _core.write_image(f, str(folder / f"frame_{i:02}.png"))
    return folder


def run_child(folder, cases):
    """Runs the cases, [call, handler] each, in one child; gives its report
    per case: (outcome, length of results, results' length at each handler run)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(folder), json.dumps(cases), str(Path(__file__).parent)],
        capture_output=True, text=True, env=env, timeout=DEADLINE, start_new_session=True,
    )
    assert done.returncode == 0, done.stderr
    reports = [json.loads(line) for line in done.stdout.splitlines()]
    return {(call, how): (outcome, n, handled) for call, how, outcome, n, handled in reports}


CASES = {
    # Ctrl-C as the interpreter handles it, in each long call: results holds
    # killpg's None and nothing else, so the call raised.
    **{
        (call, "default"): ("KeyboardInterrupt", 1, [])
        for call in [
            "run_py, aligning",
            "run_py, stacking",
            "cull_scores",
            "align_images_py",
            "stack_images_py",
            "slab_images_py",
            "finish",
        ]
    },
    # A handler that raises ends the call with its own exception.
    ("run_py, aligning", "raising"): ("Stop", 1, []),
    ("run_py, stacking", "raising"): ("Stop", 1, []),
    # One that does not raise runs during the call (before the call's value
    # is in results), and the call goes on to its value.
    ("run_py, aligning", "quiet"): ("returned", 2, [1]),
    ("run_py, stacking", "quiet"): ("returned", 2, [1]),
    # Only the main thread runs signal handlers: a call on another thread
    # puts its value in results while the main thread is interrupted.
    ("run_py on another thread", "default"): ("KeyboardInterrupt", 1, []),
    # SIGINT sent from the progress callback on the stage's first report: its
    # KeyboardInterrupt is raised there, and the call ends at its next poll,
    # before SIGUSR1's handler can run.
    ("run_py, aligning", "in progress"): ("KeyboardInterrupt", 0, ["after the call"]),
    ("run_py, stacking", "in progress"): ("KeyboardInterrupt", 0, ["after the call"]),
}


def test_sigint_during_long_calls(twelve_frames):
    assert run_child(twelve_frames, [list(case) for case in CASES]) == CASES
