"""The StreamingFocusStacker class: its constructor and the engine settings it
fills, add_image, get_preview, finish and len(), the use rule (one exclusive
use or any number of shared ones) and the owner-thread rule."""

from __future__ import annotations

import importlib.util
import inspect
import json
import pydoc
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import HEIGHT, WIDTH, box_blur, identity_warps, make_stack, run_config

from tessaplane import _core

Stacker = _core.StreamingFocusStacker
SIZE = (WIDTH, HEIGHT)

SIGNATURE = (
    "(reference_size, reference=..., cull_threshold=None, no_rotation=False, no_scale=False, "
    "no_shear=False, no_translation=False, full_res=False, min_shift=5.0, levels=0, sharpness=4.0, "
    "no_fill=False, workers=3, slab=None, only_slab=False, recursive_slab=False, preview_scale=None)"
)


def fed(frames, **settings):
    s = Stacker(SIZE, **settings)
    for f in frames:
        s.add_image(f)
    return s


def drifting(n=3):
    """n frames cut from one smooth texture, each moved (3, -2) pixels from
    the one before, as in a hand-held stack."""
    rng = np.random.default_rng(5)
    scene = np.clip(box_blur(rng.integers(0, 256, (HEIGHT + 24, WIDTH + 24, 3)), 1) + 0.5, 0, 255).astype(np.uint8)
    return [scene[12 - 2 * i : 12 - 2 * i + HEIGHT, 12 + 3 * i : 12 + 3 * i + WIDTH] for i in range(n)]


def block_mean(image, factor):
    rows, cols = image.shape[0] // factor, image.shape[1] // factor
    blocks = image[: rows * factor, : cols * factor].astype(np.float64)
    return blocks.reshape(rows, factor, cols, factor, 3).mean(axis=(1, 3))


def internal_error_type():
    s = Stacker(SIZE)
    error = in_thread(lambda: len(s))[1]
    assert error is not None and type(error).__name__ == "InternalError", error
    return type(error)


# ---- the class ---------------------------------------------------------------------------------


def test_class_shape():
    assert Stacker.__name__ == Stacker.__qualname__ == "StreamingFocusStacker"
    assert repr(Stacker) == "<class 'StreamingFocusStacker'>"
    assert Stacker.__bases__ == (object,)
    assert Stacker.__text_signature__ == SIGNATURE
    assert Stacker.__doc__ == ""
    assert set(dir(Stacker)) - set(dir(object)) == {"__len__", "__module__", "add_image", "get_preview", "finish"}


def test_class_has_a_module_for_introspection():
    # Without one, help() on the module fails where it sorts the classes; the
    # module the interpreter shows for unprefixed names keeps the repr bare.
    assert Stacker.__module__ == "builtins"
    assert "class Interrupted" in pydoc.plaintext.docmodule(_core)


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("add_image", "($self, image)", "Add the next frame; returns a preview when one is configured."),
        ("get_preview", "($self)", None),
        ("finish", "($self, keep_size=False, crop=False, progress=None, interrupt=None, on_slab=None)", None),
    ],
)
def test_method_signatures(method, signature, doc):
    fn = getattr(Stacker, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    params = list(inspect.signature(fn).parameters.values())[1:]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_shared_by_every_module_object():
    # A second module object from the same definition gets the same class
    # (and exception), made once per process.
    spec = importlib.util.find_spec("tessaplane._core")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _core
    assert other.StreamingFocusStacker is Stacker
    assert other.Interrupted is _core.Interrupted


# ---- constructor -------------------------------------------------------------------------------


def test_new_instance_is_empty():
    s = Stacker(SIZE)
    assert len(s) == 0
    assert s.get_preview() is None


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, "StreamingFocusStacker() missing required argument 'reference_size' (pos 1)"),
        ((SIZE,) + (None,) * 17, {}, TypeError, "StreamingFocusStacker() takes at most 17 arguments (18 given)"),
        ((SIZE,), {"bogus": 1}, TypeError, "StreamingFocusStacker() got an unexpected keyword argument 'bogus'"),
        ((SIZE, -1), {"reference": -1}, TypeError, "StreamingFocusStacker() got multiple values for argument 'reference'"),
    ],
    ids=["missing size", "surplus", "unknown keyword", "twice"],
)
def test_binding_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        Stacker(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"reference_size": [WIDTH, HEIGHT]}, TypeError),
        ({"reference_size": (WIDTH,)}, ValueError),
        ({"reference_size": (-1, HEIGHT)}, OverflowError),
        ({"reference": None}, TypeError),
        ({"reference": 2**63}, OverflowError),
        ({"reference": 1.0}, TypeError),
        ({"cull_threshold": "0.5"}, TypeError),
        ({"no_rotation": 1}, TypeError),
        ({"no_scale": None}, TypeError),
        ({"no_shear": "yes"}, TypeError),
        ({"no_translation": 0}, TypeError),
        ({"full_res": 1.0}, TypeError),
        ({"min_shift": None}, TypeError),
        ({"levels": -1}, OverflowError),
        ({"levels": 2.0}, TypeError),
        ({"sharpness": "4"}, TypeError),
        ({"no_fill": 0}, TypeError),
        ({"workers": -1}, OverflowError),
        ({"slab": [2, 0]}, TypeError),
        ({"slab": (2, 0, 1)}, ValueError),
        ({"slab": (2, -1)}, OverflowError),
        ({"only_slab": 1}, TypeError),
        ({"recursive_slab": None}, TypeError),
        ({"preview_scale": "0.5"}, TypeError),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else v.__name__,
)
def test_parameter_kinds(kwargs, exc):
    kwargs.setdefault("reference_size", SIZE)
    with pytest.raises(exc):
        Stacker(**kwargs)


def test_parameters_convert_in_table_order():
    # Both arguments are wrong; the first in table order is reported.
    with pytest.raises(TypeError, match="tuple of two ints"):
        Stacker([WIDTH, HEIGHT], reference=None)
    with pytest.raises(TypeError, match="expected an int"):
        Stacker(SIZE, preview_scale="x", reference=None)
    with pytest.raises(TypeError, match="expected a bool"):
        Stacker(SIZE, slab=[1], full_res=1)


def test_accepted_value_kinds():
    s = Stacker(
        (np.int64(WIDTH), HEIGHT), np.int32(0), np.float64(0.1), np.bool_(False), False, False, False,
        False, 5, np.uint8(1), 4, False, 0, None, False, False, np.float32(0.5),
    )
    assert len(s) == 0


def test_settings_are_judged_when_used(frames):
    # Nothing but the kinds is checked at construction.
    s = Stacker(SIZE, preview_scale=float("nan"))
    with pytest.raises(ValueError, match=r"^Preview scale must be a number\.$"):
        s.add_image(frames[0])
    assert len(s) == 0
    s = fed(frames[:2], reference=9, slab=(1, 0), levels=64)
    with pytest.raises(ValueError) as info:
        s.finish()
    assert str(info.value) == "reference 9 is out of range (0\u20131)."


# ---- finish maps the settings onto the fusion -----------------------------------------------------


@pytest.mark.parametrize(
    "settings, levels, sharpness, no_fill",
    [({}, 2, 4.0, False), ({"levels": 1, "sharpness": 2.0}, 1, 2.0, False), ({"levels": 3, "no_fill": True}, 3, 4.0, True)],
    ids=["defaults", "levels and sharpness", "no_fill"],
)
@pytest.mark.parametrize("depth", [8, 16])
def test_finish_fuses_like_stack_images(settings, levels, sharpness, no_fill, depth):
    # Frames of one unmoving scene register to negligible warps, so finish
    # fuses them in place, exactly as stack_images_py with identity warps.
    # One worker: jobs are merged as they arrive, which can move a 16-bit
    # sample by one between runs.
    truth, frames = make_stack(3, depth=depth)
    image, slabs = fed(frames, workers=1, **settings).finish()
    assert slabs is None
    assert image.dtype == truth.dtype and image.shape == truth.shape
    expected = _core.stack_images_py(frames, identity_warps(3), levels, sharpness, no_fill=no_fill, workers=1)
    np.testing.assert_array_equal(image, expected)


def test_finish_needs_two_frames(frames):
    for n in (0, 1):
        with pytest.raises(ValueError) as info:
            fed(frames[:n]).finish()
        assert str(info.value) == f"Need at least 2 images, got {n}."


def test_finish_leaves_the_state_unchanged(frames):
    s = fed(frames[:2])
    first, _ = s.finish()
    again, _ = s.finish()
    np.testing.assert_array_equal(first, again)
    assert first is not again
    s.add_image(frames[2])
    assert len(s) == 3
    third, _ = s.finish()
    np.testing.assert_array_equal(third, _core.stack_images_py(frames, identity_warps(3), 2, 4.0))


@pytest.mark.parametrize(
    "settings, slab_count",
    [({"slab": (2, 0), "only_slab": True}, 2), ({"slab": (2, 0), "only_slab": True, "recursive_slab": True}, 2)],
    ids=["only_slab", "only_slab wins over recursive"],
)
def test_finish_with_slabs(settings, slab_count):
    truth, frames = make_stack(4)
    image, slabs = fed(frames, **settings).finish()
    assert image is None and len(slabs) == slab_count
    expected = _core.slab_images_py(frames, identity_warps(4), 2, 0, 2, 4.0, SIZE, only_slab=True)
    for got, want in zip(slabs, expected):
        np.testing.assert_array_equal(got, want)


def test_finish_slab_fused_and_checked_late():
    _, frames = make_stack(4)
    image, slabs = fed(frames, slab=(2, 0)).finish()
    assert slabs is None and image.shape == (HEIGHT, WIDTH, 3)
    np.testing.assert_array_equal(image, _core.slab_images_py(frames, identity_warps(4), 2, 0, 2, 4.0, SIZE))
    with pytest.raises(ValueError, match=r"^Slab SIZE must be at least 2\.$"):
        fed(frames, slab=(1, 0)).finish()
    with pytest.raises(ValueError, match=r"^Slab OVERLAP must be >= 0 and < SIZE \(2\)\.$"):
        fed(frames, slab=(2, 2)).finish()


def test_finish_cull_threshold_keeps_the_two_best(frames):
    # A threshold above every score keeps the two sharpest frames.
    culled, _ = fed(frames, cull_threshold=1e30).finish()
    scores = _core.cull_scores(frames, SIZE)[0]
    best = sorted(range(3), key=lambda i: -scores[i])[:2]
    kept = [frames[i] for i in sorted(best)]
    np.testing.assert_array_equal(culled, _core.stack_images_py(kept, identity_warps(2), 2, 4.0))


@pytest.mark.parametrize(
    "keep_size, crop, no_fill, size",
    [
        (False, False, False, "larger"),
        (True, False, False, "same"),
        (False, True, False, "smaller"),
        (np.bool_(True), np.bool_(True), False, "same"),
        (False, False, True, "larger"),
    ],
    ids=["union", "keep_size", "crop", "numpy bools", "no_fill"],
)
def test_finish_canvas_flags(keep_size, crop, no_fill, size):
    # The frames drift, so each flag gives another canvas; finish registers
    # them as a run does and fuses them onto the same canvas.
    frames = drifting()
    settings = {"min_shift": 0.5, "no_fill": no_fill, "workers": 1}
    image, _ = fed(frames, **settings).finish(keep_size, crop)
    rows, cols, _ = image.shape
    assert {"larger": rows > HEIGHT and cols > WIDTH, "same": (rows, cols) == (HEIGHT, WIDTH),
            "smaller": rows < HEIGHT and cols < WIDTH}[size], image.shape
    expected, _ = _core.run_py(
        run_config(frames, no_align=False, keep_size=bool(keep_size), crop=bool(crop), **settings)
    )
    np.testing.assert_array_equal(image, expected)
    if no_fill:
        # What no frame covers is black, where the mirrored fill has no
        # black pixel at all.
        def black(im):
            return (im == 0).all(axis=2).sum()

        assert black(image) > 0.05 * rows * cols
        assert black(fed(frames, **{**settings, "no_fill": False}).finish()[0]) == 0


@pytest.mark.parametrize("kwargs", [{"keep_size": 1}, {"crop": None}, {"bogus": True}])
def test_finish_argument_errors(frames, kwargs):
    s = fed(frames[:2])
    with pytest.raises(TypeError):
        s.finish(**kwargs)
    s.add_image(frames[2])  # the use was given back
    assert len(s) == 3


def test_finish_callbacks(frames):
    calls = []
    progress = lambda *a: calls.append(a)  # noqa: E731
    image, _ = fed(frames).finish(progress=progress)
    assert calls and {stage for _, stage, _ in calls} == {"stacking"}
    assert all(type(f) is float and 0.0 <= f <= 1.0 for f, _, _ in calls)

    slabs = []
    _, frames4 = make_stack(4)
    _, got = fed(frames4, slab=(2, 0), only_slab=True).finish(on_slab=lambda name, a: slabs.append((name, a)))
    assert [name for name, _ in slabs] == ["slab_1_001", "slab_1_002"]
    for (_, a), b in zip(slabs, got):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("answer", [True, "raise"])
def test_finish_interrupt(frames, answer):
    class Stop(Exception):
        pass

    def interrupt():
        if answer == "raise":
            raise Stop
        return answer

    s = fed(frames, workers=1)
    with pytest.raises(_core.Interrupted if answer is True else Stop) as info:
        s.finish(interrupt=interrupt)
    if answer is True:
        assert str(info.value) == "Interrupted"
    np.testing.assert_array_equal(s.finish()[0], fed(frames, workers=1).finish()[0])


# ---- add_image and get_preview -------------------------------------------------------------------


def test_add_image_without_preview_returns_none(frames):
    s = Stacker(SIZE)
    assert [s.add_image(f) for f in frames] == [None, None, None]
    assert len(s) == 3 and s.get_preview() is None


@pytest.mark.parametrize("depth, divisor", [(8, 1), (16, 257)])
def test_preview_of_the_first_frame_is_that_frame_reduced(depth, divisor):
    _, frames = make_stack(3, depth=depth)
    s = Stacker(SIZE, preview_scale=0.5)
    preview = s.add_image(frames[0])
    assert preview.dtype == np.uint8 and preview.shape == (HEIGHT // 2, WIDTH // 2, 3)
    assert preview.flags.c_contiguous and preview.flags.writeable
    expected = block_mean(frames[0], 2) / divisor
    # Resampling rounds, the 8-bit output truncates.
    assert np.abs(preview - expected).max() <= 1.5


@pytest.mark.parametrize("scale, shape", [(0.25, (12, 16, 3)), (3.0, (HEIGHT, WIDTH, 3)), (0.001, (2, 3, 3))])
def test_preview_sizes(frames, scale, shape):
    s = Stacker(SIZE, preview_scale=scale)
    assert s.add_image(frames[0]).shape == shape


def test_get_preview_returns_the_latest_preview_as_new_arrays(frames):
    s = Stacker(SIZE, preview_scale=0.5)
    previews = [s.add_image(f) for f in frames]
    got = s.get_preview()
    np.testing.assert_array_equal(got, previews[-1])
    assert got is not previews[-1] and got is not s.get_preview()
    assert not np.array_equal(previews[0], previews[-1])


def test_add_image_copies_the_frame(frames):
    mine = [f.copy() for f in frames]
    s = fed(mine)
    for f in mine:
        f[:] = 0
    np.testing.assert_array_equal(s.finish()[0], fed(frames).finish()[0])


def test_add_image_accepts_strided_views(frames):
    flipped = [f[::-1] for f in frames]
    np.testing.assert_array_equal(fed(flipped).finish()[0], fed([f.copy() for f in flipped]).finish()[0])


@pytest.mark.parametrize(
    "image, exc, text",
    [
        (np.zeros((WIDTH, HEIGHT, 3), np.uint8), ValueError, f"Image size {HEIGHT}x{WIDTH} does not match reference size {WIDTH}x{HEIGHT}."),
        (np.zeros((HEIGHT, WIDTH, 4), np.uint8), ValueError, "expected an RGB array with 3 channels, got 4"),
        (np.zeros((HEIGHT, WIDTH, 3), np.float32), TypeError, "expected a uint8 or uint16 RGB ndarray with shape (H, W, 3)"),
        ([[[0, 0, 0]]], TypeError, "expected a uint8 or uint16 RGB ndarray with shape (H, W, 3)"),
        (np.zeros((0, WIDTH, 3), np.uint8), ValueError, f"image has no pixels: shape (0, {WIDTH}, 3)"),
    ],
    ids=["transposed size", "rgba", "float", "list", "no rows"],
)
def test_add_image_refusals_leave_the_state(frames, image, exc, text):
    s = fed(frames[:2], preview_scale=0.5)
    before = s.get_preview()
    with pytest.raises(exc) as info:
        s.add_image(image)
    assert str(info.value) == text
    assert len(s) == 2
    np.testing.assert_array_equal(s.get_preview(), before)
    s.add_image(frames[2])  # the use was given back
    assert len(s) == 3


@pytest.mark.parametrize("size, shape", [((0, 0), (0, 0, 3)), ((WIDTH, 0), (0, WIDTH, 3)), ((0, HEIGHT), (HEIGHT, 0, 3))])
def test_a_size_or_frame_without_pixels_is_refused(size, shape):
    # The engine cannot take an empty frame: a reference size without pixels
    # is refused when the stacker is made, an empty frame when it is added.
    with pytest.raises(ValueError) as info:
        Stacker(size, preview_scale=0.5)
    assert str(info.value) == f"reference_size has no pixels: {size}"
    s = Stacker(SIZE, preview_scale=0.5)
    with pytest.raises(ValueError) as info:
        s.add_image(np.zeros(shape, np.uint8))
    assert str(info.value) == f"image has no pixels: shape {shape}"
    assert len(s) == 0


def test_add_image_binding():
    s = Stacker(SIZE)
    with pytest.raises(TypeError, match=r"add_image\(\) missing required argument 'image'"):
        s.add_image()
    with pytest.raises(TypeError, match=r"get_preview\(\) takes at most 0 arguments"):
        s.get_preview(1)


def test_add_image_keyword(frames):
    s = Stacker(SIZE)
    s.add_image(image=frames[0])
    assert len(s) == 1


# ---- the use rule ---------------------------------------------------------------------------------


def test_add_image_inside_finish_is_already_borrowed(frames):
    s = fed(frames[:2])
    seen = []

    def progress(*_):
        if not seen:
            seen.append(True)
            s.add_image(frames[2])

    with pytest.raises(RuntimeError) as info:
        s.finish(progress=progress)
    assert str(info.value) == "Already borrowed"
    assert len(s) == 2
    s.add_image(frames[2])  # every use was given back
    assert len(s) == 3


@pytest.mark.parametrize("callback", ["progress", "interrupt", "on_slab"])
def test_already_borrowed_from_every_callback(callback):
    _, frames = make_stack(4)
    s = fed(frames[:3], slab=(2, 0), only_slab=True)

    def call(*_):
        s.add_image(frames[3])
        return False

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.finish(**{callback: call})
    assert len(s) == 3


def test_shared_uses_inside_finish(frames):
    s = fed(frames, preview_scale=0.5)
    preview = s.get_preview()
    seen = {}

    def progress(*_):
        if "len" not in seen:
            seen["len"] = len(s)
            seen["preview"] = s.get_preview()
            seen["nested"] = s.finish()

    outer, _ = s.finish(progress=progress)
    assert seen["len"] == 3
    np.testing.assert_array_equal(seen["preview"], preview)
    np.testing.assert_array_equal(seen["nested"][0], outer)
    s.add_image(frames[0])  # the nested and outer shared uses were both given back
    assert len(s) == 4


def test_use_given_back_after_engine_errors(frames):
    s = Stacker(SIZE)
    s.add_image(frames[0])
    with pytest.raises(ValueError):
        s.finish()
    with pytest.raises(ValueError):
        s.add_image(np.zeros((2, 2, 3), np.uint8))
    s.add_image(frames[1])
    assert len(s) == 2


# ---- the owner thread ---------------------------------------------------------------------------------


def in_thread(fn):
    """Runs fn on a new thread; returns (result, exception) whatever it raises."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - hand everything back
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out.get("result"), out.get("error")


@pytest.mark.parametrize(
    "call",
    [
        lambda s, f: s.add_image(f),
        lambda s, f: s.get_preview(),
        lambda s, f: s.finish(),
        lambda s, f: len(s),
    ],
    ids=["add_image", "get_preview", "finish", "len"],
)
def test_other_threads_get_the_internal_error(frames, call):
    s = fed(frames[:2], preview_scale=0.5)

    def attempt():
        try:
            return call(s, frames[2])
        except Exception as e:  # noqa: BLE001 - must not catch the internal error
            return e

    result, error = in_thread(attempt)
    assert result is None
    assert type(error) is internal_error_type()
    assert not isinstance(error, Exception)
    assert "StreamingFocusStacker is not transferable between threads" in str(error)
    # The owner still has it, unchanged and unused.
    assert len(s) == 2
    s.add_image(frames[2])
    assert len(s) == 3


def test_binding_comes_before_the_thread_check(frames):
    s = Stacker(SIZE)
    _, error = in_thread(lambda: s.add_image())
    assert type(error) is TypeError
    _, error = in_thread(lambda: s.finish(bogus=1))
    assert type(error) is TypeError


def test_an_instance_belongs_to_the_thread_that_made_it(frames):
    def own():
        s = fed(frames, preview_scale=0.5)
        return len(s), s.get_preview().shape, s.finish()[0]

    (n, preview_shape, image), error = in_thread(own)
    assert error is None
    assert n == 3 and preview_shape == (HEIGHT // 2, WIDTH // 2, 3)
    np.testing.assert_array_equal(image, fed(frames).finish()[0])


def test_instances_on_threads_run_at_once():
    stacks = [make_stack(3, seed=s)[1] for s in (1, 2, 3)]
    expected = [fed(f).finish()[0] for f in stacks]
    results = [None] * len(stacks)

    def work(i):
        results[i] = fed(stacks[i], preview_scale=0.5).finish()[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(stacks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def dropped_elsewhere(frames):
    """Made on this thread, released on another."""
    box = [fed(frames[:2])]
    _, error = in_thread(box.clear)
    assert error is None and box == []


def made_elsewhere(frames):
    """Made on another thread, released on this one: the stacker of a worker
    that handed it back (an executor's, for example)."""
    s, error = in_thread(lambda: fed(frames[:2]))
    assert error is None and type(s) is Stacker
    del s


@pytest.mark.parametrize("release", [dropped_elsewhere, made_elsewhere])
def test_release_on_another_thread_is_quiet(frames, monkeypatch, release):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    release(frames)
    assert reports == []


# Stackers made by an executor's worker and dropped by this thread, one after
# another, each holding two 16-bit frames; prints the process's resident size
# after each. The allocator keeps some freed memory for reuse, so the size
# creeps up for a while (as it does when the owner itself lets go), but a
# stacker whose engine state is kept adds at least its frames every time.
RELEASED_BY_ANOTHER_THREAD = """
import json, os, sys
from concurrent.futures import ThreadPoolExecutor
import numpy as np
from tessaplane import _core

ROUNDS = int(sys.argv[1])
frame = np.random.default_rng(1).integers(0, 65536, (1600, 2400, 3), dtype=np.uint16)

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def made():
    s = _core.StreamingFocusStacker((2400, 1600))
    s.add_image(frame)
    s.add_image(frame)
    return s

sizes = []
with ThreadPoolExecutor(1) as pool:
    for _ in range(ROUNDS):
        s = pool.submit(made).result()
        del s
        sizes.append(resident())
print(json.dumps({"sizes": sizes, "held": 2 * frame.nbytes}))
"""


def test_release_on_another_thread_frees_the_engine_state():
    rounds = 12
    done = subprocess.run(
        [sys.executable, "-c", RELEASED_BY_ANOTHER_THREAD, str(rounds)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    # Nothing is reported either ("Exception ignored ..." on standard error).
    assert done.stderr == ""
    report = json.loads(done.stdout)
    sizes, held = report["sizes"], report["held"]
    # Kept, the other eleven stackers' frames alone would be 11 x held more.
    kept_at_least = (rounds - 1) * held
    grown = sizes[-1] - sizes[0]
    assert grown < kept_at_least / 2, f"grew by {grown >> 20} MiB, {[x >> 20 for x in sizes]} MiB"


def test_instances_give_back_their_class_reference(frames):
    before = sys.getrefcount(Stacker)
    for _ in range(50):
        s = fed(frames[:2])
        del s
    for _ in range(50):
        with pytest.raises(TypeError):
            Stacker(SIZE, reference=None)
    assert sys.getrefcount(Stacker) == before
