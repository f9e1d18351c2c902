"""Argument binding and the plain value kinds (bool, int, float, pair) shared
by every function of the module."""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest
from conftest import box_blur, identity_warps, run_config

from tessaplane import _core

# Far above what any child process here takes; only there so that a hang
# fails the test instead of blocking the suite.
HANG_GUARD = 300

SIGNATURES = {
    "list_image_files": "(folder)",
    "probe_size": "(path)",
    "read_image": "(path)",
    "write_image": "(image, path, quality=95)",
    "compute_levels": "(shape, max_levels=6)",
    "reduce": "(image)",
    "expand": "(image, target_shape)",
    "region_energy": "(level, window=3)",
    "region_deviation": "(image, window=3)",
    "region_entropy": "(image, window=8)",
    "compute_canvas_py": "(warps, src_size, keep_size=False, crop=False)",
    "align_images_py": "(images, reference_size, reference_idx=0, global_align=False, no_rotation=False, "
    "no_scale=False, no_shear=False, no_translation=False, full_res=False, min_shift=5.0, workers=0, "
    "progress=None, interrupt=None)",
    "stack_images_py": "(images, warps, levels, sharpness, canvas_size=None, no_fill=False, workers=3, "
    "progress=None, interrupt=None)",
    "slab_images_py": "(images, warps, slab_size, overlap, levels, sharpness, canvas_size, no_fill=False, "
    "workers=3, only_slab=False, recursive=False, on_slab=None, progress=None, interrupt=None)",
    "cull_scores": "(images, reference_size, threshold=0.05, progress=None, interrupt=None)",
    "run_py": "(config, progress=None, interrupt=None, on_slab=None)",
    "cli_main": "(argv)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items(), ids=SIGNATURES.keys())
def test_text_signatures(name, signature):
    fn = getattr(_core, name)
    assert str(inspect.signature(fn)) == signature
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    doc = "Read an image file as an RGB array at its native bit depth." if name == "read_image" else None
    assert fn.__doc__ == doc


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _core.compute_levels(), "compute_levels() missing required argument 'shape' (pos 1)"),
        (lambda: _core.compute_levels(max_levels=3), "compute_levels() missing required argument 'shape' (pos 1)"),
        (lambda: _core.compute_levels((1, 2), 3, 4), "compute_levels() takes at most 2 arguments (3 given)"),
        (lambda: _core.reduce(1, 2), "reduce() takes at most 1 argument (2 given)"),
        (lambda: _core.compute_levels((1, 2), bogus=1), "compute_levels() got an unexpected keyword argument 'bogus'"),
        (lambda: _core.compute_levels((1, 2), shape=(3, 4)), "compute_levels() got multiple values for argument 'shape'"),
        (
            lambda: _core.expand(np.zeros((2, 2), np.float32)),
            "expand() missing required argument 'target_shape' (pos 2)",
        ),
    ],
    ids=["none", "only optional", "surplus", "surplus single", "unknown keyword", "twice", "second missing"],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_binding_comes_before_conversion():
    # A bad value for a bound parameter is not looked at when binding fails.
    with pytest.raises(TypeError, match="unexpected keyword"):
        _core.compute_levels("not a pair", nope=1)


def test_keywords_in_any_order():
    assert _core.compute_levels(max_levels=2, shape=(1000, 1000)) == 2
    assert _core.compute_levels((1000, 1000), max_levels=2) == 2


# ---- value kinds ------------------------------------------------------------------------
# Each case runs through a parameter of the given kind: keep_size of
# compute_canvas_py (bool), max_levels of compute_levels (int >= 0), quality
# of write_image (int 0..255), threshold of cull_scores (float), shape of
# compute_levels (pair).


def canvas_keep_size(value):
    return _core.compute_canvas_py([], (640, 480), keep_size=value)[0]


@pytest.mark.parametrize(
    "value, expected",
    [(True, (640, 480)), (False, (1, 1)), (np.bool_(True), (640, 480)), (np.True_ & np.False_, (1, 1))],
    ids=["True", "False", "numpy True", "numpy False"],
)
def test_bool_accepted(value, expected):
    assert canvas_keep_size(value) == expected


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0, np.int64(1)], ids=repr)
def test_bool_refused(value):
    with pytest.raises(TypeError, match="expected a bool"):
        canvas_keep_size(value)


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3), (0, 0), (True, 1), (np.int64(2), 2), (np.uint8(1), 1), (2**64 - 1, 8)],
    ids=["3", "0", "True", "numpy int64", "numpy uint8", "2**64-1"],
)
def test_int_accepted(value, expected):
    assert _core.compute_levels((4000, 6000), value) == expected


@pytest.mark.parametrize(
    "value, exc",
    [
        (1.0, TypeError),
        (None, TypeError),
        ("3", TypeError),
        (np.float64(3.0), TypeError),
        (-1, OverflowError),
        (2**64, OverflowError),
        (-(2**70), OverflowError),
    ],
    ids=["float", "None", "str", "numpy float", "-1", "2**64", "very negative"],
)
def test_int_refused(value, exc):
    with pytest.raises(exc):
        _core.compute_levels((100, 100), value)


@pytest.mark.parametrize("quality, exc", [(256, OverflowError), (300, OverflowError), (-1, OverflowError), (95.0, TypeError)])
def test_quality_range(tmp_path, quality, exc):
    with pytest.raises(exc):
        _core.write_image(np.zeros((4, 4, 3), np.uint8), str(tmp_path / "q.jpg"), quality)


@pytest.mark.parametrize(
    "value",
    [0.25, 1, np.float32(0.25), np.float64(0.5), np.int32(1), Fraction(1, 4), True],
    ids=["float", "int", "numpy float32", "numpy float64", "numpy int", "Fraction", "bool"],
)
def test_float_accepted(frames, value):
    threshold = _core.cull_scores(frames, (64, 48), value)[2]
    assert threshold == float(value)


@pytest.mark.parametrize(
    "value, exc",
    [("0.5", TypeError), (None, TypeError), ([0.5], TypeError), (10**400, OverflowError)],
    ids=["str", "None", "list", "huge int"],
)
def test_float_refused(frames, value, exc):
    with pytest.raises(exc):
        _core.cull_scores(frames, (64, 48), value)


@pytest.mark.parametrize(
    "value, exc",
    [
        ([100, 100], TypeError),
        (None, TypeError),
        ((100,), ValueError),
        ((100, 100, 100), ValueError),
        ((100, -1), OverflowError),
        ((100, 1.5), TypeError),
    ],
    ids=["list", "None", "one item", "three items", "negative", "float item"],
)
def test_pair_refused(value, exc):
    with pytest.raises(exc):
        _core.compute_levels(value)


def test_pair_items_accept_integer_like():
    assert _core.compute_levels((np.int64(40), True + 39)) == 2


# ---- values the engine cannot take ------------------------------------------------------------
# A caller's value never reaches the engine's own invariants (the internal
# error): what the engine cannot work with is a ValueError before it runs.

PLANE = np.arange(64, dtype=np.float32).reshape(8, 8) / 64
WARPS = [np.array([[1, 0, 0], [0, 1, 0]], np.float32)] * 3

REFUSED = {
    "cull_scores reference_size (0, 0)": (
        lambda f: _core.cull_scores(f, (0, 0)),
        "reference_size has no pixels: (0, 0)",
    ),
    "cull_scores reference_size (64, 0)": (
        lambda f: _core.cull_scores(f, (64, 0)),
        "reference_size has no pixels: (64, 0)",
    ),
    "align_images_py reference_size (0, 48)": (
        lambda f: _core.align_images_py(f, (0, 48)),
        "reference_size has no pixels: (0, 48)",
    ),
    "stack_images_py canvas_size (0, 0)": (
        lambda f: _core.stack_images_py(f, WARPS, 2, 4.0, canvas_size=(0, 0)),
        "canvas_size has no pixels: (0, 0)",
    ),
    "slab_images_py canvas_size (64, 0)": (
        lambda f: _core.slab_images_py(f, WARPS, 2, 0, 2, 4.0, (64, 0)),
        "canvas_size has no pixels: (64, 0)",
    ),
    "stack_images_py canvas_size (2**31, 1)": (
        lambda f: _core.stack_images_py(f, WARPS, 2, 4.0, canvas_size=(2**31, 1)),
        "canvas_size is larger than an image can be: (2147483648, 1)",
    ),
    "slab_images_py canvas_size (1, 2**31)": (
        lambda f: _core.slab_images_py(f, WARPS, 2, 0, 2, 4.0, (1, 2**31)),
        "canvas_size is larger than an image can be: (1, 2147483648)",
    ),
    "align_images_py reference_size (2**31, 2**31)": (
        lambda f: _core.align_images_py(f, (2**31, 2**31)),
        "reference_size is larger than an image can be: (2147483648, 2147483648)",
    ),
    # An RGB row of more than 2**31 - 1 samples.
    "cull_scores reference_size one column too wide": (
        lambda f: _core.cull_scores(f, (715827883, 1)),
        "reference_size is larger than an image can be: (715827883, 1)",
    ),
    "StreamingFocusStacker reference_size (2**31, 48)": (
        lambda f: _core.StreamingFocusStacker((2**31, 48)),
        "reference_size is larger than an image can be: (2147483648, 48)",
    ),
    "StreamingFocusStacker reference_size (64, 0)": (
        lambda f: _core.StreamingFocusStacker((64, 0)),
        "reference_size has no pixels: (64, 0)",
    ),
    # A side of 0 is taken (the canvas is computed, not made); one beyond an
    # image is not, also beside a 0.
    "compute_canvas_py src_size (0, 2**31)": (
        lambda f: _core.compute_canvas_py(WARPS, (0, 2**31), keep_size=True),
        "src_size is larger than an image can be: (0, 2147483648)",
    ),
    "compute_canvas_py src_size (2**40, 2**40)": (
        lambda f: _core.compute_canvas_py(WARPS, (2**40, 2**40)),
        "src_size is larger than an image can be: (1099511627776, 1099511627776)",
    ),
    # Refused before the plane is copied.
    "expand target_shape (1, 2**31)": (
        lambda f: _core.expand(PLANE, (1, 2**31)),
        "target_shape is larger than an image can be: (1, 2147483648)",
    ),
    "stack_images_py levels 2**32": (
        lambda f: _core.stack_images_py(f, WARPS, 2**32, 4.0),
        "levels expects at most 64, got 4294967296",
    ),
    "reduce of an empty plane": (
        lambda f: _core.reduce(np.zeros((0, 5), np.float32)),
        "image has no pixels: shape (0, 5)",
    ),
    "expand of an empty plane": (
        lambda f: _core.expand(np.zeros((3, 0), np.float32), (0, 0)),
        "image has no pixels: shape (3, 0)",
    ),
    "region_energy of an empty plane": (
        lambda f: _core.region_energy(np.zeros((0, 0), np.float32)),
        "image has no pixels: shape (0, 0)",
    ),
    "region_deviation of an empty plane": (
        lambda f: _core.region_deviation(np.zeros((0, 4), np.float32), 3),
        "image has no pixels: shape (0, 4)",
    ),
    "region_entropy of an empty plane": (
        lambda f: _core.region_entropy(np.zeros((4, 0), np.float32)),
        "image has no pixels: shape (4, 0)",
    ),
    "region_energy window 0": (
        lambda f: _core.region_energy(PLANE, 0),
        "expected a window from 1 to 16 for an image of shape (8, 8), got 0",
    ),
    "region_deviation window 0": (
        lambda f: _core.region_deviation(PLANE, 0),
        "expected a window from 1 to 16 for an image of shape (8, 8), got 0",
    ),
    "region_entropy window 17": (
        lambda f: _core.region_entropy(PLANE, 17),
        "expected a window from 1 to 16 for an image of shape (8, 8), got 17",
    ),
    # Far wider than the image: slow past interruption, and wrong.
    "region_energy window 10**6": (
        lambda f: _core.region_energy(PLANE, 10**6),
        "expected a window from 1 to 16 for an image of shape (8, 8), got 1000000",
    ),
    "region_deviation window 2**31": (
        lambda f: _core.region_deviation(PLANE[:3], 2**31),
        "expected a window from 1 to 16 for an image of shape (3, 8), got 2147483648",
    ),
    "region_entropy window 9 on one pixel": (
        lambda f: _core.region_entropy(PLANE[:1, :1], 9),
        "expected a window from 1 to 8 for an image of shape (1, 1), got 9",
    ),
}


@pytest.mark.parametrize("call, message", REFUSED.values(), ids=REFUSED.keys())
def test_values_the_engine_cannot_take_are_value_errors(frames, call, message):
    with pytest.raises(ValueError) as info:
        call(frames)
    assert str(info.value) == message


def test_the_largest_sizes_are_taken():
    # The widest RGB row and the most rows OpenCV can view; nothing is made.
    largest = (715827882, 2**31 - 1)
    assert _core.compute_canvas_py([], largest, keep_size=True) == (largest, [])
    assert len(_core.StreamingFocusStacker(largest)) == 0
    # A plane's row holds one sample a pixel: target shapes go to 2**31 - 1
    # (here only as far as twice the plane).
    assert _core.expand(PLANE, (1, 16)).shape == (1, 16)
    with pytest.raises(ValueError, match="exceeds twice the image shape"):
        _core.expand(PLANE, (2**31 - 1, 2**31 - 1))


def finite_warps(n, index, row, col, value):
    warps = identity_warps(n)
    warps[index][row, col] = value
    return warps


# compute_canvas_py is a pure computation that takes any warp and any size
# an image can have: a side of 0 counts as an empty frame, and a NaN tx is
# left out of the box in x (its y still counts) and stays NaN.
def moved(tx, ty):
    return np.array([[1, 0, tx], [0, 1, ty]], np.float32)


@pytest.mark.parametrize(
    "warps, src_size, keep_size, size, translations",
    [
        ([], (0, 0), False, (1, 1), []),
        ([], (0, 0), True, (0, 0), []),
        (identity_warps(2), (0, 48), False, (1, 48), [(0, 0), (0, 0)]),
        (identity_warps(2), (64, 0), False, (64, 1), [(0, 0), (0, 0)]),
        (identity_warps(2), (0, 48), True, (0, 48), [(0, 0), (0, 0)]),
        ([moved(0, 0), moved(-7.25, 0)], (0, 0), False, (8, 1), [(7.25, 0), (0, 0)]),
        ([moved(0, 0), moved(-7.25, 0)], (0, 0), True, (0, 0), [(0, 0), (-7.25, 0)]),
        ([moved(0, 0), moved(np.nan, 5)], (100, 80), False, (100, 85), [(0, 0), (np.nan, 5)]),
        ([moved(np.nan, -3)], (100, 80), False, (1, 80), [(np.nan, 0)]),
        ([moved(0, 0), moved(np.inf, 0)], (64, 48), False, (2**64 - 1, 48), [(0, 0), (np.inf, 0)]),
    ],
    ids=[
        "none", "none, keep_size", "no width", "no height", "no width, keep_size", "empty frames",
        "empty frames, keep_size", "nan tx", "nan tx alone", "inf tx",
    ],
)
def test_compute_canvas_py_takes_any_warp_and_size(warps, src_size, keep_size, size, translations):
    canvas_size, canvas_warps = _core.compute_canvas_py(warps, src_size, keep_size=keep_size)
    assert canvas_size == size
    assert len(canvas_warps) == len(warps)
    for given, got, t in zip(warps, canvas_warps, translations):
        np.testing.assert_array_equal(got[:, :2], given[:, :2])
        np.testing.assert_array_equal(got[:, 2], np.array(t, np.float32))


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda f: _core.stack_images_py(f, finite_warps(3, 2, 1, 1, np.nan), 2, 4.0),
            "warp at index 2 is not finite: [[1, 0, 0], [0, nan, 0]]",
        ),
        (
            lambda f: _core.slab_images_py(f, iter(finite_warps(3, 0, 0, 0, -np.inf)), 2, 0, 2, 4.0, (64, 48)),
            "warp at index 0 is not finite: [[-inf, 0, 0], [0, 1, 0]]",
        ),
        # What the canvas makes of a NaN warp is no warp to fuse with.
        (
            lambda f: _core.stack_images_py(f, _core.compute_canvas_py(finite_warps(3, 1, 0, 2, np.nan), (64, 48))[1], 2, 4),
            "warp at index 1 is not finite: [[1, 0, nan], [0, 1, 0]]",
        ),
    ],
    ids=["stack_images_py nan", "slab_images_py -inf from an iterator", "stack_images_py of a canvas's nan"],
)
def test_a_warp_that_is_not_finite_is_refused(frames, call, message):
    with pytest.raises(ValueError) as info:
        call(frames)
    assert str(info.value) == message


def test_the_largest_finite_warps_are_taken(frames):
    # No finite warp is refused; a canvas beyond every size is the largest
    # size, which the fusion refuses (a single pixel would be fused).
    extreme = finite_warps(3, 1, 0, 0, np.finfo(np.float32).max)
    (width, height), warps = _core.compute_canvas_py(extreme, (64, 48))
    assert (width, height) == (2**64 - 1, 48)
    np.testing.assert_array_equal(warps[1], extreme[1])
    with pytest.raises(ValueError) as info:
        _core.stack_images_py(frames, warps, 2, 4.0, canvas_size=(width, height))
    assert str(info.value) == "canvas_size is larger than an image can be: (18446744073709551615, 48)"


# ---- canvases no fusion job can hold ------------------------------------------------------------
# One fusion job at the canvas must fit the memory the process can have: a
# larger canvas is refused before the fusion loads a frame. Each call runs in
# a process whose address space is capped a little above what it uses once
# its inputs exist, as on a machine with little memory left, so that a
# fusion that went ahead would fail soon instead of filling the machine. The
# child prints the call's exception as "Type: text" and then what the
# callbacks received.
CAPPED_CALL = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from tessaplane import _core

    I = np.eye(2, 3, dtype=np.float32)
    small = np.zeros((48, 64, 3), np.uint8)
    received = []

    def report(*args):
        received.append(args[1:])

    def streamer():
        return stacker.finish(keep_size=True, progress=report, on_slab=report)

    CALLS = {
        "stack_images_py": lambda: _core.stack_images_py(
            [small, small], [I, I], 2, 4.0, canvas_size=(60000, 40000), progress=report
        ),
        "stack_images_py 16-bit": lambda: _core.stack_images_py(
            [small.astype(np.uint16), small], [I, I], 2, 4.0, canvas_size=(60000, 40000), progress=report
        ),
        "slab_images_py": lambda: _core.slab_images_py(
            [small, small, small], [I, I, I], 2, 0, 2, 4.0, (60000, 40000), progress=report, on_slab=report
        ),
        "StreamingFocusStacker.finish": streamer,
        "engine out of memory": lambda: _core.expand(plane, (4096, 16384)),
    }
    case = sys.argv[1]
    _core.expand(np.ones((64, 64), np.float32), (128, 128))  # the pool's threads exist first
    plane = np.ones((2048, 8192), np.float32)
    if case == "StreamingFocusStacker.finish":
        # Its frames are added before the cap, so that only finish is judged
        # by the room; a pattern for the registration to hold on to.
        large = np.zeros((4000, 6000, 3), np.uint8)
        large[::7, ::5] = 200
        stacker = _core.StreamingFocusStacker((6000, 4000), workers=1)
        stacker.add_image(large)
        stacker.add_image(large)
    with open("/proc/self/status") as status:
        used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    room = (256 << 20) if case == "engine out of memory" else (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (used + room, used + room))
    try:
        CALLS[case]()
        print("returned")
    except BaseException as error:
        print(f"{type(error).__name__}: {error}")
    print(f"received {received}")
    """
)

ROOM = r"this process can use \d+\.\d (MiB|GiB)\."


@pytest.mark.parametrize(
    "case, report",
    [
        (
            "stack_images_py",
            rf"ValueError: Canvas of 60000x40000 pixels needs at least 89\.4 GiB of memory to fuse 8-bit frames; {ROOM}",
        ),
        (
            "stack_images_py 16-bit",
            rf"ValueError: Canvas of 60000x40000 pixels needs at least 89\.4 GiB of memory to fuse 16-bit frames; {ROOM}",
        ),
        (
            "slab_images_py",
            rf"ValueError: Canvas of 60000x40000 pixels needs at least 89\.4 GiB of memory to fuse 8-bit frames; {ROOM}",
        ),
        (
            "StreamingFocusStacker.finish",
            rf"ValueError: Canvas of 6000x4000 pixels needs at least 915\.5 MiB of memory to fuse 8-bit frames; {ROOM}",
        ),
        # What no check foresees still says what happened.
        ("engine out of memory", r"MemoryError: out of memory: an engine buffer could not be allocated"),
    ],
    ids=["stack_images_py", "stack_images_py 16-bit", "slab_images_py", "StreamingFocusStacker.finish", "engine out of memory"],
)
def test_a_process_with_little_memory_left(case, report):
    result = subprocess.run(
        [sys.executable, "-c", CAPPED_CALL, case], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert result.returncode == 0, result.stderr
    outcome, received = result.stdout.splitlines()
    assert re.fullmatch(report, outcome), result.stdout + result.stderr
    assert received == "received []"


def test_windows_up_to_the_largest_are_measured():
    # Twice the larger side, and the fusion's own windows on the smallest images.
    for fn in (_core.region_energy, _core.region_deviation, _core.region_entropy):
        assert fn(PLANE, 16).shape == (8, 8)
        assert fn(PLANE[:3], 16).shape == (3, 8)
        assert fn(PLANE[:1, :1], 8).shape == (1, 1)
        assert fn(PLANE[:1, :1], 1).shape == (1, 1)
    np.testing.assert_allclose(_core.region_energy(PLANE, 16), np.mean(PLANE.astype(np.float64) ** 2), rtol=1e-5)


# ---- fusion settings ----------------------------------------------------------------------------
# levels and sharpness are refused by every entry that takes them, as the
# command refuses them.


def fuse_with(entry, frames, levels, sharpness, progress=None):
    if entry == "run_py":
        return _core.run_py(run_config(frames, levels=levels, sharpness=sharpness, workers=1), progress=progress)[0]
    if entry == "stack_images_py":
        return _core.stack_images_py(frames, identity_warps(len(frames)), levels, sharpness, workers=1, progress=progress)
    if entry == "slab_images_py":
        shape = frames[0].shape
        return _core.slab_images_py(
            frames, identity_warps(len(frames)), 2, 1, levels, sharpness, (shape[1], shape[0]), workers=1, progress=progress
        )
    # The frames are in register: only a translation is kept, and snapped away.
    stacker = _core.StreamingFocusStacker(
        (frames[0].shape[1], frames[0].shape[0]), no_rotation=True, min_shift=1e9,
        levels=levels, sharpness=sharpness, workers=1,
    )
    for f in frames:
        stacker.add_image(f)
    return stacker.finish(progress=progress)[0]


ENTRIES = ["run_py", "stack_images_py", "slab_images_py", "StreamingFocusStacker"]
ABOVE_THE_BOUND = float(np.nextafter(np.float32(6.23), np.float32(7)))


@pytest.mark.parametrize(
    "value",
    [float("nan"), float("inf"), -float("inf"), 1e39, 1e30, 20.0, ABOVE_THE_BOUND, -1.0, -1e-45, np.float32(7)],
    ids=["nan", "inf", "-inf", "beyond float", "1e30", "20", "just above", "-1", "tiny negative", "numpy 7"],
)
@pytest.mark.parametrize("entry", ENTRIES)
def test_sharpness_beyond_the_bound_is_refused(frames, entry, value):
    with pytest.raises(ValueError) as info:
        fuse_with(entry, frames, 2, value)
    assert str(info.value) == f"sharpness expects a number from 0 to 6.23, got {value}"


def high_contrast(depth):
    """Black and white frames that drive the weights towards their largest:
    lone dark corner pixels, a one-pixel checkerboard, a dark square."""
    top = 255 if depth == 8 else 65535
    n = 16
    planes = [np.full((n, n), top), np.full((n, n), top), np.full((n, n), top)]
    planes[0][[0, 0, -1, -1], [0, -1, 0, -1]] = 0
    rows, cols = np.indices((n, n))
    planes[1][(rows < n // 2) & ((rows + cols) % 2 == 0)] = 0
    planes[2][n // 2 :, n // 2 :] = 0
    dtype = np.uint8 if depth == 8 else np.uint16
    return [np.repeat(p.astype(dtype)[:, :, None], 3, axis=2) for p in planes]


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("entry", ENTRIES)
def test_sharpness_at_the_bound_gives_a_sound_image(entry, depth):
    frames = high_contrast(depth)
    somewhere_black = np.any([(f == 0).all(axis=2) for f in frames], axis=0)
    for sharpness in (6.23, np.float32(6.23), 0.0, -0.0):
        image = fuse_with(entry, frames, 2, sharpness)
        black = (image == 0).all(axis=2)
        assert not (black & ~somewhere_black).any(), sharpness


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (65, ValueError, "levels expects at most 64, got 65"),
        (10**6, ValueError, "levels expects at most 64, got 1000000"),
        (np.uint64(2**64 - 1), ValueError, "levels expects at most 64, got 18446744073709551615"),
        (2**64, OverflowError, None),
        (-1, OverflowError, None),
    ],
    ids=["65", "10**6", "numpy 2**64-1", "2**64", "-1"],
)
@pytest.mark.parametrize("entry", ENTRIES)
def test_levels_beyond_any_image_are_refused(frames, entry, value, exc, message):
    with pytest.raises(exc) as info:
        fuse_with(entry, frames, value, 4.0)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("entry", ENTRIES)
def test_most_levels_stay_close_to_the_automatic_count(stack, entry):
    # 64x48 frames hold six levels: 64 fuses with six, close to the automatic two.
    truth, frames = stack
    reports = []
    most = fuse_with(entry, frames, 64, 4.0, lambda *r: reports.append(r[1:])).astype(np.int64)
    stage = "slabbing" if entry == "slab_images_py" else "stacking"
    assert (stage, "Using 6 pyramid levels, the most a 64x48 image holds.") in reports
    np.testing.assert_array_equal(most, fuse_with(entry, frames, 6, 4.0))
    automatic = fuse_with(entry, frames, 2, 4.0).astype(np.int64)
    assert np.abs(most - automatic).mean() < 1.5
    assert np.abs(most - automatic).max() < 32


# ---- thresholds ---------------------------------------------------------------------------------
# min_shift and the cull thresholds take any number but NaN, which compares
# false with every shift and every score: it would snap no warp and pass no
# frame without a word. Every entry refuses it, as the command does, before
# any frame is looked at. A negative min_shift snaps no warp, as 0 does, and
# an infinite one every warp that only moves a little; a cull threshold of
# -inf keeps every frame and one of inf only the two sharpest.


def with_setting(entry, frames, name, value, progress, **more):
    """The entry run over the frames with one setting, named as the entry names
    it, and any more settings that every entry takes."""
    size = (frames[0].shape[1], frames[0].shape[0])
    if entry == "run_py":
        return _core.run_py(run_config(frames, no_align=False, workers=1, **{name: value}, **more), progress=progress)
    if entry == "align_images_py":
        return _core.align_images_py(frames, size, **{name: value}, **more, progress=progress)
    if entry == "cull_scores":
        return _core.cull_scores(frames, size, **{name: value}, **more, progress=progress)
    stacker = _core.StreamingFocusStacker(size, workers=1, **{name: value}, **more)
    for f in frames:
        stacker.add_image(f)
    return stacker.finish(progress=progress)


def same(a, b):
    """Whether two results (arrays, None, or sequences of them) are equal."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and np.array_equal(a, b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


MIN_SHIFT_ENTRIES = {"run_py": "min_shift", "align_images_py": "min_shift", "StreamingFocusStacker": "min_shift"}
CULL_ENTRIES = {"run_py": "cull", "cull_scores": "threshold", "StreamingFocusStacker": "cull_threshold"}
SETTINGS = [(entry, name) for entries in (MIN_SHIFT_ENTRIES, CULL_ENTRIES) for entry, name in entries.items()]


@pytest.mark.parametrize(
    "value",
    [float("nan"), -float("nan"), np.float32("nan"), np.float64("-nan")],
    ids=["nan", "-nan", "numpy float32 nan", "numpy float64 -nan"],
)
@pytest.mark.parametrize("entry, name", SETTINGS, ids=[f"{entry} {name}" for entry, name in SETTINGS])
def test_nan_thresholds_are_refused(frames, entry, name, value):
    reports = []
    with pytest.raises(ValueError) as info:
        with_setting(entry, frames, name, value, reports.append)
    assert str(info.value) == f"{name} expects a number other than NaN, got {value}"
    assert reports == []


def shifted_pair():
    """Two views of one scene, the second moved by (2, -1) pixels: a shift
    that a min_shift of 0 keeps and one of 1e30 snaps away."""
    rng = np.random.default_rng(11)
    scene = np.clip(box_blur(rng.integers(0, 256, (96, 128, 3)), 1) + 0.5, 0, 255).astype(np.uint8)
    moved = np.roll(scene, (-1, 2), axis=(0, 1))
    return [scene[8:-8, 8:-8], moved[8:-8, 8:-8]]


@pytest.mark.parametrize("entry", MIN_SHIFT_ENTRIES)
def test_min_shift_beyond_lengths_keeps_its_meaning(entry):
    frames = shifted_pair()
    name = MIN_SHIFT_ENTRIES[entry]
    # Only a translation is registered, which min_shift alone decides on.
    translation = {"no_rotation": True, "no_scale": True, "no_shear": True}
    kept = with_setting(entry, frames, name, 0.0, None, **translation)
    snapped = with_setting(entry, frames, name, 1e30, None, **translation)
    assert not same(kept, snapped)
    cases = [(-0.0, kept), (-1.0, kept), (-1e-45, kept), (np.float32(-2), kept), (-np.inf, kept)]
    cases += [(np.inf, snapped), (1e39, snapped)]  # 1e39 is infinite in single precision
    for value, expected in cases:
        assert same(with_setting(entry, frames, name, value, None, **translation), expected), value


@pytest.mark.parametrize("entry", CULL_ENTRIES)
def test_any_cull_threshold_but_nan_keeps_its_meaning(frames, entry):
    name = CULL_ENTRIES[entry]

    def outcome(value):
        result = with_setting(entry, frames, name, value, None)
        if entry != "cull_scores":
            return result
        scores, kept, threshold, rejected = result
        assert threshold == value and rejected == kept.count(False)
        return kept

    every = outcome(-0.5)
    two_best = outcome(1e300)
    assert not same(every, two_best)
    if entry == "cull_scores":
        scores = _core.cull_scores(frames, (64, 48))[0]
        assert every == [True] * len(frames)
        assert two_best == [s >= sorted(scores)[-2] for s in scores] and two_best.count(True) == 2
    cases = [(0.0, every), (-np.inf, every), (-1e300, every), (np.inf, two_best), (np.float64(np.inf), two_best)]
    for value, expected in cases:
        assert same(outcome(value), expected), value
