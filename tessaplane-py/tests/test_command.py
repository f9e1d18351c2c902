"""The tessaplane command as a process: Ctrl-C and SIGTERM stop a run at the
running stage's next stop poll and leave nothing behind, also while the
result is saved, whatever error reaches the command's top level ends it with
one "Error:" line, never a traceback, a destination that is no file is
refused before any work, saves killed part-way leave nothing behind, and the
command starts no thread that it does not use."""

from __future__ import annotations

import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from conftest import SPECIAL_DESTINATIONS, identity, not_a_file, sharpness, special_destination

from tessaplane import _core

SAMPLE_STACK = pathlib.Path(__file__).resolve().parents[2] / "samples" / "stack"

# Far above what any of these runs takes; only there so that a hang fails the
# test instead of blocking the suite.
HANG_GUARD = 300


@pytest.fixture(autouse=True)
def sigint_as_in_a_terminal():
    """A suite started in the background has SIGINT ignored, and hands that on
    to the commands it starts, which then rightly keep ignoring it. Ctrl-C at
    a terminal reaches a command that has it at its default."""
    ignored = signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    if ignored:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if ignored:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.fixture
def scene(tmp_path):
    """Sixteen 960x640 frames (the sample stack twice over): every stage has
    work left long after its first line is printed."""
    folder = tmp_path / "scene"
    folder.mkdir()
    for round_ in ("a", "b"):
        for frame in sorted(SAMPLE_STACK.iterdir()):
            shutil.copy(frame, folder / f"{round_}_{frame.name}")
    return folder


class Command:
    """A Python process running the command (or a driver of cli_main), its
    output read line by line. A process still running HANG_GUARD seconds after
    its start is killed, which ends any read of its output too."""

    def __init__(self, *args, env=None):
        self.process = subprocess.Popen(
            [sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        self.out = ""
        self.err = ""
        self.hung = False
        self.guard = threading.Timer(HANG_GUARD, self._kill_hung)
        self.guard.daemon = True
        self.guard.start()

    def _kill_hung(self):
        self.hung = True
        self.process.kill()

    def signal_at(self, marker, signum):
        """Reads the output up to a line holding `marker`, then sends the
        signal at once and waits for the end."""
        for line in self.process.stdout:
            self.out += line
            if marker in line:
                self.process.send_signal(signum)
                break
        else:
            self.process.kill()
        return self.finish()

    def finish(self):
        rest, self.err = self.process.communicate()
        self.guard.cancel()
        self.out += rest
        assert not self.hung, f"killed after {HANG_GUARD} s:\n{self.out}\n{self.err}"
        return self.process.returncode


def listing(folder):
    return sorted(p.name for p in folder.iterdir())


def files_open_in(pid, folder):
    """The entries in /proc of the files that process `pid` has open in
    `folder`, named or not: a save into it under way."""
    fds = f"/proc/{pid}/fd"
    try:
        opened = os.listdir(fds)
    except OSError:  # the process has ended
        return
    for fd in opened:
        try:
            if os.readlink(f"{fds}/{fd}").startswith(f"{folder}/"):
                yield f"{fds}/{fd}"
        except OSError:  # closed meanwhile
            continue


# The line printed as a stage starts, and lines that only a later stage prints.
CULLING = ("Culling unfocused images...", ["Culled ", "Aligning", "Stacking..."])
ALIGNING = ("Aligning (", ["Stacking...", "Fused image"])
FUSING = ("Fusing (", ["Reconstructing pyramid", "Complete"])


@pytest.mark.parametrize(
    "options, stage, signum",
    [
        (["--cull", "0"], CULLING, signal.SIGINT),
        ([], ALIGNING, signal.SIGINT),
        (["--no-align"], FUSING, signal.SIGINT),
        (["--no-align"], FUSING, signal.SIGTERM),
    ],
    ids=["SIGINT culling", "SIGINT aligning", "SIGINT fusing", "SIGTERM fusing"],
)
def test_signal_stops_the_run_in_its_stage(scene, options, stage, signum):
    before = listing(scene)
    marker, later = stage
    command = Command("-m", "tessaplane", str(scene), *options)
    # Ended by the signal itself (a shell reports 128 + its number), after
    # one line on standard error.
    assert command.signal_at(marker, signum) == -signum, command.out
    assert command.err == "Error: Interrupted\n"
    assert marker in command.out
    for line in later:
        assert line not in command.out
    assert "Saved:" not in command.out and "Done (" not in command.out
    # No result, and no temporary file either.
    assert listing(scene) == before


def test_signal_ends_the_whole_batch(scene, tmp_path):
    batch = tmp_path / "batch"
    shutil.copytree(scene, batch / "first")
    shutil.copytree(SAMPLE_STACK, batch / "second")
    before = {p.name: listing(p) for p in batch.iterdir()}

    command = Command("-m", "tessaplane", "--batch", str(batch), "--no-align")
    assert command.signal_at("Fusing (", signal.SIGINT) == -signal.SIGINT
    assert command.err == "Error: Interrupted\n"
    assert "[1/2] first" in command.out
    assert "[2/2]" not in command.out and "Stacked " not in command.out
    assert {p.name: listing(p) for p in batch.iterdir()} == before


@pytest.fixture(scope="module")
def noise_scene(tmp_path_factory):
    """Two 2400x1500 frames of 16-bit noise: a result whose PNG takes a good
    part of a second to write."""
    folder = tmp_path_factory.mktemp("noise") / "scene"
    folder.mkdir()
    rng = np.random.default_rng(5)
    for i in range(2):
        _core.write_image(rng.integers(0, 65536, (1500, 2400, 3), dtype=np.uint16), str(folder / f"f{i}.png"))
    return folder


@pytest.mark.parametrize("batch, signum", [(False, signal.SIGINT), (True, signal.SIGTERM)], ids=["folder", "batch"])
def test_signal_during_the_final_save(noise_scene, tmp_path, batch, signum):
    out = tmp_path / "out"
    out.mkdir()
    if batch:
        # The last set: a stop must end the batch before its summary.
        sets = tmp_path / "sets"
        sets.mkdir()
        (sets / "only").symlink_to(noise_scene)
        result = out / "only.png"
        args = ["--batch", str(sets), "--output", str(out), "--batch-format", "png"]
    else:
        result = out / "r.png"
        args = [str(noise_scene), "--output", str(result)]
    _core.write_image(np.zeros((4, 6, 3), np.uint8), str(result))
    earlier = result.read_bytes()

    command = Command("-m", "tessaplane", *args, "--no-align")
    # The signal comes once the result is being written: after the "Complete"
    # line, when the command has its file open.
    for line in command.process.stdout:
        command.out += line
        if "Complete" in line:
            break
    while command.process.poll() is None and not any(files_open_in(command.process.pid, out)):
        pass
    command.process.send_signal(signum)
    assert command.finish() == -signum, command.out
    assert command.err == "Error: Interrupted\n"
    if "Saved:" in command.out:
        # The new file took the earlier one's place before the signal came.
        assert _core.read_image(str(result)).shape == (1500, 2400, 3)
    else:
        assert result.read_bytes() == earlier
    assert "Stacked " not in command.out and "Done (" not in command.out
    assert listing(out) == [result.name]


# Runs cli_main in this process's main thread or in another thread; prints
# its status and what Python's own handlers do once it has returned.
DRIVER = textwrap.dedent(
    """
    import signal, sys, threading
    from tessaplane import _core

    where, argv = sys.argv[1], sys.argv[2:]
    terms = []
    signal.signal(signal.SIGTERM, lambda signum, frame: terms.append(signum))
    if where == "main":
        status = _core.cli_main(argv)
    else:
        result = []
        done = threading.Event()

        def run():
            result.append(_core.cli_main(argv))
            done.set()

        # The signal may come before start() has returned: the run can reach
        # its fusion before this thread is scheduled again.
        try:
            threading.Thread(target=run).start()
            done.wait()
        except KeyboardInterrupt:
            print("main thread interrupted", flush=True)
            done.wait()
        status = result[0]
    try:
        signal.raise_signal(signal.SIGINT)
        keyboard = False
    except KeyboardInterrupt:
        keyboard = True
    signal.raise_signal(signal.SIGTERM)
    print(f"status {status} keyboard {keyboard} terms {terms}", flush=True)
    """
)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_cli_main_returns_the_signal_status_and_gives_the_signals_back(scene, signum):
    command = Command("-c", DRIVER, "main", str(scene), "--no-align")
    assert command.signal_at("Fusing (", signum) == 0
    assert command.err == "Error: Interrupted\n"
    # Python's handlers (its own for SIGINT, the driver's for SIGTERM) are
    # back once the call returns.
    assert command.out.endswith(f"status {128 + signum} keyboard True terms [{int(signal.SIGTERM)}]\n")
    assert not (scene / "stacked.jpg").exists()


def test_cli_main_in_another_thread_leaves_the_signals_to_python(scene):
    command = Command("-c", DRIVER, "thread", str(scene), "--no-align")
    assert command.signal_at("Fusing (", signal.SIGINT) == 0
    # The signal went to Python's main thread; the run went on to its end.
    assert command.err == ""
    assert "main thread interrupted\n" in command.out
    assert command.out.endswith(f"status 0 keyboard True terms [{int(signal.SIGTERM)}]\n")
    # The whole stack fused: about the frames' size, sharper than any of them.
    frames = [_core.read_image(str(p)) for p in sorted(SAMPLE_STACK.iterdir())]
    fused = _core.read_image(str(scene / "stacked.jpg"))
    rows, cols = frames[0].shape[:2]
    assert rows <= fused.shape[0] <= rows * 1.05 and cols <= fused.shape[1] <= cols * 1.05
    assert sharpness(fused) > 1.2 * max(sharpness(f) for f in frames)


# ---- errors at the top level --------------------------------------------------------------

# Runs the command's main with cli_main replaced by one that raises.
RAISING = textwrap.dedent(
    """
    import sys
    import tessaplane.__main__ as command

    class InternalError(BaseException):
        pass

    error = eval(sys.argv[1])

    def cli_main(argv):
        raise error

    command.cli_main = cli_main
    sys.exit(command.main())
    """
)


@pytest.mark.parametrize(
    "error, line, status",
    [
        ("MemoryError()", "out of memory", 1),
        ("MemoryError('Unable to allocate 10.6 GiB')", "Unable to allocate 10.6 GiB", 1),
        ("ValueError('could not read image\\n  x.png\\n')", "could not read image x.png", 1),
        ("InternalError('a non-slab run always produces an image')", "a non-slab run always produces an image", 1),
        ("RuntimeError()", "RuntimeError", 1),
        ("KeyboardInterrupt()", "Interrupted", -signal.SIGINT),
    ],
    ids=["MemoryError", "MemoryError with text", "text on lines", "internal error", "no text", "KeyboardInterrupt"],
)
def test_top_level_errors_are_one_line(error, line, status):
    command = Command("-c", RAISING, error)
    assert command.finish() == status
    assert command.out == ""
    assert command.err == f"Error: {line}\n"


# Runs the command with its address space capped a little above what it uses
# once loaded, so that the fusion's buffers cannot be had. The engine is
# loaded as the command loads it.
CAPPED = textwrap.dedent(
    """
    import resource, sys
    import tessaplane.__main__ as command

    command._load_engine()

    with open("/proc/self/status") as status:
        used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmPeak:"))
    cap = used + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    sys.argv = ["tessaplane", *sys.argv[1:]]
    sys.exit(command.main())
    """
)


@pytest.mark.parametrize("first_cut_short", [False, True], ids=["sound frames", "first frame cut short"])
def test_engine_out_of_memory_is_one_line(tmp_path, first_cut_short):
    folder = tmp_path / "large"
    folder.mkdir()
    # Two 24-megapixel frames: one fusion job's sums alone (about 37 bytes a
    # pixel) need more than the room left, however few threads the machine has.
    frame = np.zeros((4000, 6000, 3), np.uint8)
    for i in range(2):
        frame[:: 7 + i, ::5] = 200
        _core.write_image(frame, str(folder / f"f{i}.png"))
    if first_cut_short:
        # Its header still reads: decoding it would fail.
        first = folder / "f0.png"
        first.write_bytes(first.read_bytes()[:-4096])
    command = Command("-c", CAPPED, str(folder), "--no-align", "--workers", "1")
    assert command.finish() == 1
    assert command.err.startswith("Error: ") and command.err.count("\n") == 1, command.err
    # Refused by what one job needs before the fusion decodes a frame.
    assert re.fullmatch(
        r"Error: Canvas of 6000x4000 pixels needs at least 915\.5 MiB of memory to fuse 8-bit frames; "
        r"this process can use \d+\.\d (MiB|GiB)\.\n",
        command.err,
    ), command.err
    assert "Fusing" not in command.out
    assert listing(folder) == ["f0.png", "f1.png"]


def test_the_command_takes_names_that_are_not_utf8(tmp_path):
    folder = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(folder)
    for name, frame in ((b"a.png", 0), (b"b\xff.png", 1)):
        image = np.full((48, 64, 3), 40 + 100 * frame, np.uint8)
        image[::2, ::3] = 200
        _core.write_image(image, os.fsdecode(folder + b"/" + name))
    done = subprocess.run(
        [sys.executable, "-m", "tessaplane", folder, "--no-align"], capture_output=True, timeout=HANG_GUARD
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    assert sorted(os.listdir(folder)) == [b"a.png", b"b\xff.png", b"stacked.jpg"]
    assert b"\nSaved: " + os.fsencode(tmp_path) + b"/caf\xef\xbf\xbd/stacked.jpg (" in done.stdout


# ---- destinations that are no files -------------------------------------------------------


@pytest.mark.parametrize("kind", SPECIAL_DESTINATIONS)
def test_a_destination_that_is_no_file_is_refused_before_the_work(stack_folder, tmp_path, kind):
    destination, special = special_destination(tmp_path, kind)
    before = identity(special)
    done = subprocess.run(
        [sys.executable, "-m", "tessaplane", str(stack_folder), "--no-align", "--output", str(destination)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    # Before "Loading images...".
    assert done.stdout == ""
    assert done.stderr == f"Error: {not_a_file(destination)}\n"
    assert identity(special) == before
    assert listing(tmp_path) == sorted({destination.name, special.name, stack_folder.name})


# ---- saves killed part-way ---------------------------------------------------------------------

# Saves a large 16-bit PNG over and over, once in place saying "ready".
SAVE_FOR_EVER = textwrap.dedent(
    """
    import sys
    import numpy as np
    from tessaplane import _core

    image = np.random.default_rng(int(sys.argv[2])).integers(0, 65536, (800, 1200, 3), dtype=np.uint16)
    _core.write_image(image, sys.argv[1])
    print("ready", flush=True)
    while True:
        _core.write_image(image, sys.argv[1])
    """
)


def test_killed_saves_leave_the_earlier_file_and_nothing_else(tmp_path):
    kills = 20

    def kill_while_saving(k):
        """Kills a child once the file it is writing has grown to k/kills of
        the whole; returns what is left in its folder besides the earlier file,
        and whether that file is whole."""
        folder = tmp_path / f"child{k}"
        folder.mkdir()
        destination = folder / "big.png"
        child = Command("-c", SAVE_FOR_EVER, str(destination), str(k))
        assert child.process.stdout.readline() == "ready\n"
        threshold = destination.stat().st_size * k // kills
        while child.process.poll() is None:
            try:
                if any(os.stat(fd).st_size >= threshold for fd in files_open_in(child.process.pid, folder)):
                    child.process.kill()
            except OSError:  # closed meanwhile
                continue
        assert child.finish() == -signal.SIGKILL, child.err
        image = np.random.default_rng(k).integers(0, 65536, (800, 1200, 3), dtype=np.uint16)
        whole = np.array_equal(_core.read_image(str(destination)), image)
        return [name for name in os.listdir(folder) if name != destination.name], whole

    # A few children at once.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(kill_while_saving, range(kills)))
    assert all(whole for _, whole in outcomes)
    # A kill leaves a file only in the instant between naming the finished
    # file and the rename.
    left = [name for names, _ in outcomes for name in names]
    assert len(left) <= 2, left


# ---- start-up -----------------------------------------------------------------------------

# The ways the command starts, run by exec: `python -m tessaplane`, and the
# console script that installing the package writes (as pip writes it). A
# Python program's own use of the package, for comparison.
LAUNCHERS = {
    "python -m": """
import runpy
runpy.run_module("tessaplane", run_name="__main__", alter_sys=True)
""",
    "console script": """
import re
import sys
from tessaplane.__main__ import main
if __name__ == '__main__':
    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])
    sys.exit(main())
""",
    "program": """
import sys
import tessaplane
sys.exit(tessaplane.cli_main(sys.argv[1:]))
""",
}

# Runs a launcher with ARGS as the command's arguments and `on_load` run as
# the import of the engine module begins; reports what the process saw.
LAUNCH = textwrap.dedent(
    """
    import json, os, signal, sys
    launcher, on_load = sys.argv[1], sys.argv[2]
    seen = {}

    class EngineLoad:
        def find_spec(self, name, path=None, target=None):
            if name == "tessaplane._core":
                exec(on_load)
            return None

    sys.meta_path.insert(0, EngineLoad())
    sys.argv = ["tessaplane", *sys.argv[3:]]
    try:
        exec(launcher, {"__name__": "__main__"})
    except SystemExit as end:
        seen["status"] = end.code
    seen["threads"] = len(os.listdir("/proc/self/task"))
    seen["setting"] = os.environ.get("OPENBLAS_NUM_THREADS")
    print("report", json.dumps(seen))
    """
)

# What OpenBLAS reads as it loads: it starts that many threads less one.
SEE_BLAS_SETTING = 'seen["setting at load"] = os.environ.get("OPENBLAS_NUM_THREADS")'


@pytest.mark.parametrize("setting", [None, "3"], ids=["unset", "set"])
@pytest.mark.parametrize(
    "launcher, is_command", [("python -m", True), ("console script", True), ("program", False)]
)
def test_the_command_loads_the_engine_with_one_blas_thread(launcher, is_command, setting):
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if setting is not None:
        env["OPENBLAS_NUM_THREADS"] = setting
    command = Command("-c", LAUNCH, LAUNCHERS[launcher], SEE_BLAS_SETTING, "--version", env=env)
    assert command.finish() == 0, command.err
    (report,) = [json.loads(line[7:]) for line in command.out.splitlines() if line.startswith("report ")]
    assert report.pop("status") == 0
    # The user's setting is left as it was.
    assert report.pop("setting") == setting
    if is_command:
        # No thread besides the main one.
        assert report == {"setting at load": "1", "threads": 1}
    else:
        # A program's own numpy may use the engine's BLAS: the user's setting holds.
        assert report["setting at load"] == setting


@pytest.mark.parametrize("launcher", ["python -m", "console script"])
def test_sigint_while_the_engine_loads_ends_with_one_line(launcher):
    interrupt = "signal.raise_signal(signal.SIGINT)"
    command = Command("-c", LAUNCH, LAUNCHERS[launcher], interrupt, "--version")
    assert command.finish() == -signal.SIGINT, command.err
    assert command.err == "Error: Interrupted\n"
    assert command.out == ""
