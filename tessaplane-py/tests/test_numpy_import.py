"""numpy is imported by the first call that needs it, not with the module: the
command never loads it (nor the BLAS threads it brings), every array call
works as the first one of a process, and a numpy that cannot be imported
fails only the calls that need it, with an ImportError."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

# Far above what any of these processes takes; only there so that a hang
# fails the test instead of blocking the suite.
HANG_GUARD = 300


def run_python(code: str, *args: str) -> dict:
    """Runs code in a fresh interpreter (which sees the same tessaplane) and
    returns the JSON it prints on its "report" line; the command's own output
    may come before or after it."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
    )
    assert done.returncode == 0, done.stderr
    (report,) = [line for line in done.stdout.splitlines() if line.startswith("report ")]
    return json.loads(report.removeprefix("report "))


# Runs the command as `python -m tessaplane ARGS` does, then reports what the
# process loaded.
COMMAND = """
import json, runpy, sys
sys.argv = ["tessaplane", *sys.argv[1:]]
try:
    runpy.run_module("tessaplane", run_name="__main__", alter_sys=True)
    status = None
except SystemExit as end:
    status = end.code
# numpy's own libraries, its BLAS among them, are files under its folders.
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split()[-1] for line in maps if "numpy" in line})
numpy = sorted(m for m in sys.modules if m.partition(".")[0] == "numpy")
print("report", json.dumps({"status": status, "numpy": numpy, "mapped": mapped}))
"""


@pytest.mark.parametrize(
    "argv",
    [
        ["{folder}", "--output", "{out}"],
        ["--version"],
    ],
    ids=["stack", "version"],
)
def test_the_command_never_loads_numpy(stack_folder, tmp_path, argv):
    out = tmp_path / "result.tif"
    args = [a.format(folder=stack_folder, out=out) for a in argv]
    report = run_python(COMMAND, *args)
    assert report == {"status": 0, "numpy": [], "mapped": []}
    if "--output" in args:
        assert out.is_file()


# Calls that neither take nor return an array, refusals included.
NO_ARRAYS = """
import json, sys
import tessaplane as tp
folder = sys.argv[1]
files = tp.list_image_files(folder)
results = [len(files), tp.probe_size(files[0]), tp.compute_levels((48, 64)),
           tp.compute_canvas_py([], (4, 3)), tp.cli_main(["--formats"])]
try:
    tp.compute_canvas_py([], (4, 3), keep_size=1)
except TypeError as error:
    results.append(str(error))
print("report", json.dumps({"results": results, "numpy": "numpy" in sys.modules}))
"""


def test_calls_without_arrays_leave_numpy_unimported(stack_folder):
    assert run_python(NO_ARRAYS, str(stack_folder)) == {
        "results": [3, [64, 48], 2, [[1, 1], []], 0, "expected a bool, got int"],
        "numpy": False,
    }


# Each is the first call of a fresh process that touches an array: an input
# array, an output array, a warp or a numpy bool. numpy itself is imported by
# the caller beforehand where the call takes arrays, never where it only
# returns them.
FIRST_CALLS = {
    "read_image": """
        image = tp.read_image(files[0])
        result = [type(image).__name__, image.shape, str(image.dtype)]
    """,
    "run_py": """
        image, slabs = tp.run_py(config(folder))
        result = [type(image).__name__, image.shape, str(image.dtype)]
    """,
    "align_images_py": """
        warps = tp.align_images_py(folder, (64, 48))
        result = [type(warps[0]).__name__, warps[0].shape, str(warps[0].dtype)]
    """,
    "on_slab": """
        got = []
        tp.run_py(config(folder, slab=(2, 1), only_slab=True),
                  on_slab=lambda name, image: got.append(image.shape))
        result = got[0]
    """,
    "write_image": """
        import numpy as np
        tp.write_image(np.full((5, 7, 3), 9, np.uint16), tmp + "/w.png")
        result = tp.read_image(tmp + "/w.png")[4, 6].tolist()
    """,
    "reduce": """
        import numpy as np
        result = tp.reduce(np.ones((8, 6), np.float32)).tolist()
    """,
    "compute_canvas_py": """
        import numpy as np
        size, warps = tp.compute_canvas_py([np.eye(2, 3, dtype=np.float32)], (4, 3))
        result = [size, warps[0].tolist()]
    """,
    "numpy bool": """
        import numpy as np
        result = tp.compute_canvas_py([], (4, 3), keep_size=np.True_)
    """,
    "add_image": """
        import numpy as np
        stacker = tp.StreamingFocusStacker((8, 6), preview_scale=1.0)
        preview = stacker.add_image(np.zeros((6, 8, 3), np.uint8))
        result = [type(preview).__name__, preview.shape]
    """,
}

EXPECTED = {
    "read_image": ["ndarray", [48, 64, 3], "uint8"],
    "run_py": ["ndarray", [48, 64, 3], "uint8"],
    "align_images_py": ["ndarray", [2, 3], "float32"],
    "on_slab": [48, 64, 3],
    "write_image": [9, 9, 9],
    "reduce": [[1.0] * 3] * 4,
    "compute_canvas_py": [[4, 3], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]],
    "numpy bool": [[4, 3], []],
    "add_image": ["ndarray", [6, 8, 3]],
}

FIRST_CALL = """
import json, sys
folder, tmp = sys.argv[1], sys.argv[2]
import tessaplane as tp
assert "numpy" not in sys.modules, "imported with the package"
files = tp.list_image_files(folder)
def config(images, **overrides):
    settings = dict(images=images, no_align=True, keep_size=False, crop=False, no_fill=False,
                    reference=-1, cull=None, global_align=False, no_rotation=False,
                    no_scale=False, no_shear=False, no_translation=False, full_res=False,
                    min_shift=5.0, levels=0, sharpness=4.0, workers=0, slab=None,
                    only_slab=False, recursive_slab=False)
    return settings | overrides
{body}
print("report", json.dumps(result))
"""


@pytest.mark.parametrize("name", list(FIRST_CALLS))
def test_every_array_call_works_as_the_first_of_a_process(stack_folder, tmp_path, name):
    code = FIRST_CALL.format(body=textwrap.dedent(FIRST_CALLS[name]).strip())
    assert run_python(code, str(stack_folder), str(tmp_path)) == EXPECTED[name]


# numpy made unimportable, as in an environment that lacks it.
WITHOUT_NUMPY = """
import json, sys
sys.modules["numpy"] = None
import tessaplane as tp
folder, out = sys.argv[1], sys.argv[2]
report = {"files": len(tp.list_image_files(folder)), "size": tp.probe_size(tp.list_image_files(folder)[0])}
report["command"] = tp.cli_main([folder, "--output", out])
errors = []
for attempt in range(2):  # a failed import is tried again, not remembered as done
    try:
        tp.read_image(out)
    except ImportError as error:
        errors.append([type(error).__name__, str(error), type(error.__cause__).__name__,
                       str(error.__cause__)])
report["read_image"] = errors
try:
    tp.compute_canvas_py([], (4, 3), keep_size=1)
except TypeError as error:
    report["int as bool"] = str(error)
report["numpy"] = sorted(m for m in sys.modules if m.startswith("numpy."))
print("report", json.dumps(report))
"""


def test_without_numpy_only_array_calls_fail(stack_folder, tmp_path):
    report = run_python(WITHOUT_NUMPY, str(stack_folder), str(tmp_path / "out.png"))
    cause = "import of numpy halted; None in sys.modules"
    error = [
        "ImportError",
        f"this call needs numpy for its arrays, but importing it failed: {cause}",
        "ModuleNotFoundError",
        cause,
    ]
    assert report == {
        "files": 3,
        "size": [64, 48],
        "command": 0,
        "read_image": [error, error],
        "int as bool": "expected a bool, got int",
        "numpy": [],
    }
    assert (tmp_path / "out.png").is_file()
