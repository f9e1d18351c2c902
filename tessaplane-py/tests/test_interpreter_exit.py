"""A program that exits while the engine works on its other threads ends with
the status it asked for, nothing on standard error and no hang, and its own
exit handlers that use the engine run to their end.

Every case runs in child processes, several at once, each with a time limit
so that a hang fails the case. The moment of the exit comes from the engine's
own reports or from a barrier wherever one marks it; where the moment falls
as timing puts it, a case runs enough children (60 or more) that a fault met
once in fifteen exits would be seen.
"""

from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import make_stack, run_config

from tessaplane import _core

DEADLINE = 120  # seconds; a guard against hangs, far beyond one child


def run_children(code: str, argvs: list[list[str]], deadline: float = DEADLINE) -> list[tuple]:
    """Runs `python -c code *argv` once per argument list, four children at a
    time, and gives (argv, status, stdout, stderr) for each; a child that
    outlives the deadline is killed, its status "hung"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def child(argv: list[str]) -> tuple:
        try:
            done = subprocess.run(
                [sys.executable, "-c", code, *argv], capture_output=True, text=True, env=env, timeout=deadline
            )
        except subprocess.TimeoutExpired:
            return (argv, "hung", "", "")
        return (argv, done.returncode, done.stdout, done.stderr[-500:])

    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(child, argvs))


def unclean(ends: list[tuple]) -> list[tuple]:
    """The children that did not end with status 0 and an empty stderr."""
    return [(argv[1:], status, err) for argv, status, out, err in ends if (status, err) != (0, "")]


@pytest.fixture(scope="module")
def aligned_stack(tmp_path_factory) -> str:
    """A folder of twelve 400x250 JPEG frames: work enough in every stage."""
    folder = tmp_path_factory.mktemp("aligned") / "stack"
    folder.mkdir()
    for i, f in enumerate(make_stack(12, height=250, width=400)[1]):
        _core.write_image(f, str(folder / f"frame_{i:02}.jpg"))
    return str(folder)


@pytest.fixture(scope="module")
def small_stack(tmp_path_factory) -> str:
    """A folder of three 64x48 PNG frames: the least work for each call."""
    folder = tmp_path_factory.mktemp("small") / "stack"
    folder.mkdir()
    for i, f in enumerate(make_stack(3)[1]):
        _core.write_image(f, str(folder / f"frame_{i:02}.png"))
    return str(folder)


# ---- the engine at work on daemon threads ---------------------------------------------

IN_STAGE = r"""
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


def test_exit_while_daemon_threads_run_the_engine(aligned_stack):
    # Two daemon threads in run_py on the same folder, the exit made as soon
    # as one of them reports the stage it is given, so that the exit meets
    # the engine at work in every stage: loading, alignment (its frames
    # prepared and registered on the pool), fusion. Or each thread feeds a
    # streaming stacker, and the exit comes as the second frame goes in.
    config = repr(run_config(aligned_stack, no_align=False))
    stages = [STAGES[run % len(STAGES)] for run in range(20)] + ["streaming"] * 6
    assert unclean(run_children(IN_STAGE, [[config, stage] for stage in stages])) == []


FIRST_USE = r"""
import atexit, sys, threading

# The threads take turns at every point where one may let the lock go, the
# engine's set-up included.
sys.setswitchinterval(1e-6)
config, moment = eval(sys.argv[1]), sys.argv[2]
reported = threading.Event()
go = threading.Event()
# Data that the interpreter takes a while to free as it finalises, long
# enough for a thread still at work then to wake there.
kept = [[n] for n in range(300000)]

def progress(fraction, stage, message):
    if stage == moment:
        reported.set()

def use():
    go.wait()
    tessaplane.run_py(config, progress)

def engine_loading():
    # The engine's module is in sys.modules from the moment its loading begins.
    while "tessaplane._core" not in sys.modules:
        pass

class LetThemLoad:
    # Let go of by the interpreter once the exit handlers have run, after
    # the package's own object of that kind, registered before it: Python
    # code that runs once the engine's part of the exit has begun.
    def __del__(self):
        go.set()
        engine_loading()

if moment == "by the last exit handler":
    # Registered before the package is imported, so run last.
    atexit.register(lambda: (go.set(), engine_loading()))
import tessaplane
for _ in range(2):
    threading.Thread(target=use, daemon=True).start()
if moment == "as it loads":
    go.set()
    engine_loading()
elif moment == "once the exit has begun":
    atexit.register(lambda _: None, LetThemLoad())
elif moment != "by the last exit handler":
    atexit.register(lambda: (go.set(), reported.wait()))
sys.exit(0)
"""


def test_first_use_on_daemon_threads(small_stack):
    # The program never used the engine before: two daemon threads make its
    # first calls, through the package, which loads the engine on first use.
    # They are let go as the program exits, the exit coming as the engine
    # loads; or an exit handler lets them go and waits until one of them
    # reports a stage; or the last exit handler, or code that runs once the
    # engine's part of the exit has begun, lets them go and returns as the
    # engine begins to load.
    config = repr(run_config(small_stack, no_align=False))
    moments = ["as it loads", "once the exit has begun"] * 20 + ["by the last exit handler"] * 10
    moments += ["loading", "aligning", "stacking"] * 5
    assert unclean(run_children(FIRST_USE, [[config, moment] for moment in moments])) == []


OWN_CODE = r"""
import atexit, sys, threading, time
import numpy as np

folder, moment = sys.argv[1], sys.argv[2]
went = threading.Barrier(3)
go = threading.Event()
inside = threading.Barrier(3)
calling = threading.Barrier(3)

def frames_coming(meet=False):
    # Frames that come one at a time, as from a camera: code of the program's
    # own, which lets the interpreter lock go while it waits, run by the
    # module as it reads its argument.
    for frame in frames:
        if meet:
            inside.wait()
            meet = False
        time.sleep(0.001)
        yield frame

def fuse():
    _core.stack_images_py(frames_coming(), warps, 0, 4.0)
    went.wait()
    go.wait()
    if moment == "called before the exit":
        _core.stack_images_py(frames_coming(meet=True), warps, 0, 4.0)
    else:
        calling.wait()
    while True:
        _core.stack_images_py(frames_coming(), warps, 0, 4.0)

class LetThemCall:
    # Let go of by the interpreter once the exit handlers have run, after
    # the package's own object of that kind, registered before it: Python
    # code that runs once the engine's part of the exit has begun.
    def __del__(self):
        go.set()
        calling.wait()

from tessaplane import _core
if moment == "called once the exit has begun":
    atexit.register(lambda _: None, LetThemCall())
    # Data that the interpreter takes a while to free as it finalises, long
    # enough for a thread let into a call to wake there.
    kept = [[n] for n in range(300000)]
frames = [_core.read_image(path) for path in _core.list_image_files(folder)]
warps = [np.array([[1, 0, 0], [0, 1, 0]], np.float32) for _ in frames]
for _ in range(2):
    threading.Thread(target=fuse, daemon=True).start()
went.wait()
if moment == "called before the exit":
    go.set()
    inside.wait()
sys.exit(0)
"""


def test_exit_while_daemon_threads_run_their_own_code_inside_calls(small_stack):
    # Inside a call, outside the engine, in Python code that lets the lock
    # go: a call in flight when the exit begins is waited for as well, and
    # one made once the exit has begun gets no further than its entry.
    moments = ["called before the exit", "called once the exit has begun"] * 30
    assert unclean(run_children(OWN_CODE, [[small_stack, moment] for moment in moments])) == []


FILES = r"""
import os, sys, threading
import tessaplane

folder, written, readers, writers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
files = tessaplane.list_image_files(folder)
# Every thread has made one call (numpy is imported by then) before the exit.
went = threading.Barrier(readers + writers + 1)

def read():
    tessaplane.read_image(files[0])
    went.wait()
    while True:
        for path in files:
            tessaplane.read_image(path)

def write(n):
    frame = tessaplane.read_image(files[n % len(files)])
    path = os.path.join(written, f"{os.getpid()}_{n}.png")
    went.wait()
    while True:
        tessaplane.write_image(frame, path)

for _ in range(readers):
    threading.Thread(target=read, daemon=True).start()
for n in range(writers):
    threading.Thread(target=write, args=(n,), daemon=True).start()
went.wait()
sys.exit(0)
"""


def test_exit_while_daemon_threads_read_and_write_files(small_stack, tmp_path):
    mixes = [["1", "0"], ["0", "1"], ["4", "4"]] * 20
    assert unclean(run_children(FILES, [[small_stack, str(tmp_path), *mix] for mix in mixes])) == []


ON_ITS_OWN = r"""
import importlib.machinery, importlib.util, sys, threading

# The module loaded from its file, without the package.
path, folder = sys.argv[1], sys.argv[2]
loader = importlib.machinery.ExtensionFileLoader("_core", path)
spec = importlib.util.spec_from_file_location("_core", path, loader=loader)
core = importlib.util.module_from_spec(spec)
loader.exec_module(core)
assert "tessaplane" not in sys.modules
files = core.list_image_files(folder)
went = threading.Barrier(3)

def read():
    core.read_image(files[0])
    went.wait()
    while True:
        core.read_image(files[0])

for _ in range(2):
    threading.Thread(target=read, daemon=True).start()
went.wait()
sys.exit(0)
"""


def test_exit_while_daemon_threads_use_the_module_loaded_on_its_own(small_stack):
    # Without its package the module still loads, and it meets the exit
    # through a handler of its own.
    ends = run_children(ON_ITS_OWN, [[_core.__file__, small_stack]] * 20)
    assert unclean(ends) == []


COMMAND = r"""
import os, sys, threading
import tessaplane

folder, results, moment = sys.argv[1], sys.argv[2], sys.argv[3]
starts = threading.Event()
ran = threading.Event()

def commands():
    for n in range(1000):
        starts.set()
        tessaplane.cli_main([folder, "--output", os.path.join(results, f"{n}.png")])
        ran.set()

threading.Thread(target=commands, daemon=True).start()
(starts if moment == "as a run starts" else ran).wait()
sys.exit(0)
"""


def test_exit_while_a_daemon_thread_runs_the_command(aligned_stack, small_stack, tmp_path):
    # Runs of the command on a daemon thread, one result each, the exit made
    # once a run has saved its result, or as the first run starts, on a stack
    # whose run lasts far longer than the way from there into the exit. A run
    # under way when the exit begins stops at its next poll: no result, no
    # word on standard error.
    cases = [(small_stack, "after a run"), (aligned_stack, "as a run starts")] * 30
    folders = [tmp_path / str(n) for n in range(len(cases))]
    for folder in folders:
        folder.mkdir()
    ends = run_children(COMMAND, [[stack, str(f), moment] for f, (stack, moment) in zip(folders, cases)])
    assert unclean(ends) == []
    for (_, _, out, _), (_, moment), folder in zip(ends, cases, folders):
        saved = sorted(p.name for p in folder.iterdir())
        assert out.count("Saved: ") == len(saved)
        assert saved[:1] == ([] if moment == "as a run starts" else ["0.png"])


# ---- the program's own exit handlers ----------------------------------------------------

HANDLER = r"""
import atexit, sys, threading
import numpy as np

folder, registered, loaded, kind = sys.argv[1], sys.argv[2], sys.argv[3] == "loaded", sys.argv[4]
image_shape = (48, 64)
worker_stops = threading.Event()

def fuse():
    frames = [tessaplane.read_image(path) for path in tessaplane.list_image_files(folder)]
    warps = [np.array([[1, 0, 0], [0, 1, 0]], np.float32) for _ in frames]
    reports = []
    image = tessaplane.stack_images_py(
        frames, warps, 0, 4.0, progress=lambda *report: reports.append(report), interrupt=lambda: False
    )
    return f"fused {image.shape} {'reported' if reports else 'silent'}"

def flush():
    # What a program collected, fused on a thread of its own as it exits.
    import tessaplane

    if kind == "worker":
        worker_stops.set()
        worker.join()
    else:
        thread = threading.Thread(target=lambda: print(fuse(), flush=True))
        thread.start()
        if kind == "not joined":
            return
        thread.join()
    print("flushed", tessaplane.compute_levels(image_shape), flush=True)

def work():
    # A worker of the program's, there before the exit, which the handler
    # tells to stop and joins.
    while True:
        done = fuse()
        if worker_stops.is_set():
            print(done, flush=True)
            return

if registered == "before the import":
    atexit.register(flush)
import tessaplane
if registered == "before the load":
    atexit.register(flush)
if loaded:
    # Daemon threads at work in the engine when the exit begins.
    files = tessaplane.list_image_files(folder)
    went = threading.Barrier(3)

    def read():
        tessaplane.read_image(files[0])
        went.wait()
        while True:
            tessaplane.read_image(files[0])

    for _ in range(2):
        threading.Thread(target=read, daemon=True).start()
    went.wait()
if kind == "worker":
    worker = threading.Thread(target=work, daemon=True)
    worker.start()
if registered == "after the load":
    atexit.register(flush)
sys.exit(0)
"""

HANDLERS = {
    "registered before the import, engine loaded": ["before the import", "loaded", "joined"],
    "registered before the import, engine first loaded at exit": ["before the import", "not loaded", "joined"],
    "registered before the load, engine loaded": ["before the load", "loaded", "joined"],
    "registered before the load, engine first loaded at exit": ["before the load", "not loaded", "joined"],
    "registered after the load": ["after the load", "loaded", "joined"],
    "thread left running": ["before the import", "loaded", "not joined"],
    "worker there before the exit": ["before the import", "loaded", "worker"],
}


@pytest.mark.parametrize("case", list(HANDLERS.values()), ids=list(HANDLERS))
def test_exit_handlers_that_use_the_engine_run_to_their_end(small_stack, case):
    # The handler fuses frames on a thread it starts, with callbacks, and
    # joins it (or leaves it running), or tells a worker of the program's
    # to stop and joins it, while daemon threads were at work in the engine
    # when the exit began.
    ends = run_children(HANDLER, [[small_stack, *case]] * 3)
    assert unclean(ends) == []
    for _, _, out, _ in ends:
        lines = out.splitlines()
        if case[2] == "not joined":
            assert lines in ([], ["fused (48, 64, 3) reported"])
        else:
            assert lines == ["fused (48, 64, 3) reported", "flushed 2"]


# ---- a forked child ------------------------------------------------------------------

FORK = r"""
import os, sys, threading, time, warnings
import tessaplane

# Newer interpreters warn at a fork made while other threads run.
warnings.simplefilter("ignore", DeprecationWarning)

frames = [tessaplane.read_image(path) for path in tessaplane.list_image_files(sys.argv[1])]
inside = threading.Event()
child_gone = threading.Event()

def progress(fraction, stage, message):
    # Keeps the parent's call in the engine until the child has exited.
    inside.set()
    child_gone.wait()

worker = threading.Thread(target=tessaplane.align_images_py, args=(frames, (64, 48)), kwargs={"progress": progress})
worker.start()
inside.wait()
child = os.fork()
if child == 0:
    sys.exit(0)
# Well within the exit's wait for calls in flight (10 s), and far beyond a
# fork and an exit.
limit = time.monotonic() + 5
while time.monotonic() < limit and os.waitpid(child, os.WNOHANG) == (0, 0):
    time.sleep(0.01)
gone = time.monotonic() < limit
if not gone:
    os.kill(child, 9)
    os.waitpid(child, 0)
child_gone.set()
worker.join()
print("child gone" if gone else "child lingered", flush=True)
"""


def test_a_forked_child_exits_at_once(small_stack):
    # The child is a copy of the one thread that forked: the call that
    # another thread of the parent has in the engine is not the child's to
    # wait for at its exit.
    ends = run_children(FORK, [[small_stack]] * 3)
    assert unclean(ends) == []
    assert [out for _, _, out, _ in ends] == ["child gone\n"] * 3
