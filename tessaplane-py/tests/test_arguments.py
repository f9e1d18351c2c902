"""Argument binding and the plain value kinds (bool, int, float, pair) shared
by every function of the module."""

from __future__ import annotations

import inspect
from fractions import Fraction

import numpy as np
import pytest

from tessaplane import _core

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
