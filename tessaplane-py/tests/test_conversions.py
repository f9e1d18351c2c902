"""Array, path, image-list and warp conversions, seen through the functions
that use them."""

from __future__ import annotations

import os
import pathlib

import numpy as np
import pytest
from conftest import identity_warps, run_config

from tessaplane import _core

RGB_TYPE_ERROR = "expected a uint8 or uint16 RGB ndarray with shape (H, W, 3)"
PLANE_TYPE_ERROR = "expected a 2-D float32 ndarray"
WARP_SHAPE_ERROR = "a warp must be a 2x3 float32 array"


def rgb(rows=5, cols=7, dtype=np.uint8, seed=0):
    top = 255 if dtype == np.uint8 else 65535
    return np.random.default_rng(seed).integers(0, top + 1, (rows, cols, 3)).astype(dtype)


def round_trip(tmp_path, image):
    """The image as the module copies it: written losslessly and read back."""
    path = str(tmp_path / "copy.png")
    _core.write_image(image, path)
    return _core.read_image(path)


def misaligned(a: np.ndarray) -> np.ndarray:
    """A copy of a whose data starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert a.itemsize == 1 or not view.flags.aligned
    return view


# ---- RGB images --------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, exc, text",
    [
        (np.zeros((4, 5, 4), np.uint8), ValueError, "expected an RGB array with 3 channels, got 4"),
        (np.zeros((4, 5, 1), np.uint16), ValueError, "expected an RGB array with 3 channels, got 1"),
        (np.zeros((4, 5), np.uint8), TypeError, RGB_TYPE_ERROR),
        (np.zeros((2, 4, 5, 3), np.uint8), TypeError, RGB_TYPE_ERROR),
        (np.zeros((4, 5, 3), np.float32), TypeError, RGB_TYPE_ERROR),
        (np.zeros((4, 5, 3), np.int64), TypeError, RGB_TYPE_ERROR),
        (np.zeros((4, 5, 3), bool), TypeError, RGB_TYPE_ERROR),
        (np.zeros((4, 5, 3), ">u2"), TypeError, RGB_TYPE_ERROR),
        ([[[0, 0, 0]]], TypeError, RGB_TYPE_ERROR),
        (b"abc", TypeError, RGB_TYPE_ERROR),
        (None, TypeError, RGB_TYPE_ERROR),
    ],
    ids=["rgba", "one-channel", "2-d", "4-d", "float32", "int64", "bool", "big-endian", "list", "bytes", "none"],
)
def test_rgb_refusals(tmp_path, obj, exc, text):
    with pytest.raises(exc) as info:
        _core.write_image(obj, str(tmp_path / "x.png"))
    assert str(info.value) == text


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_rgb_depth_is_kept(tmp_path, dtype):
    image = rgb(dtype=dtype)
    back = round_trip(tmp_path, image)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, image)


VIEWS = {
    "transposed": lambda a: a.transpose(1, 0, 2),
    "rows reversed": lambda a: a[::-1],
    "every second column": lambda a: a[:, ::2],
    "channels reversed": lambda a: a[..., ::-1],
    "fortran order": np.asfortranarray,
    "broadcast rows": lambda a: np.broadcast_to(a[:1], a.shape),
    "misaligned": misaligned,
    "transposed misaligned": lambda a: misaligned(a).transpose(1, 0, 2),
}


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_rgb_strided_views_copy_in_logical_order(tmp_path, view, dtype):
    v = view(rgb(6, 9, dtype))
    back = round_trip(tmp_path, v)
    np.testing.assert_array_equal(back, np.ascontiguousarray(v))


def test_rgb_transposed_view_swaps_rows_and_columns(tmp_path):
    image = rgb(4, 10)
    assert round_trip(tmp_path, image.transpose(1, 0, 2)).shape == (10, 4, 3)


def test_rgb_subclass_is_accepted(tmp_path):
    class Sub(np.ndarray):
        pass

    image = rgb()
    np.testing.assert_array_equal(round_trip(tmp_path, image.view(Sub)), image)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_rgb_too_large_to_copy_is_memory_error(tmp_path, dtype):
    # A broadcast view whose logical size no machine can hold.
    huge = np.broadcast_to(np.zeros((1, 1, 3), dtype), (2**30, 2**30, 3))
    with pytest.raises(MemoryError):
        _core.write_image(huge, str(tmp_path / "x.png"))


# ---- planes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj",
    [
        np.zeros((4, 4), np.float64),
        np.zeros((4, 4), np.float16),
        np.zeros((4, 4), ">f4"),
        np.zeros((4, 4, 1), np.float32),
        np.zeros(4, np.float32),
        [[0.0, 1.0]],
        None,
    ],
    ids=["float64", "float16", "big-endian", "3-d", "1-d", "list", "none"],
)
@pytest.mark.parametrize("fn", [_core.reduce, _core.region_energy, _core.region_deviation, _core.region_entropy])
def test_plane_refusals(fn, obj):
    with pytest.raises(TypeError) as info:
        fn(obj)
    assert str(info.value) == PLANE_TYPE_ERROR


PLANE_VIEWS = {
    "transposed": lambda p: p.T,
    "rows reversed": lambda p: p[::-1],
    "every second column": lambda p: p[:, ::2],
    "broadcast": lambda p: np.broadcast_to(p[:1], p.shape),
    "misaligned": misaligned,
}


@pytest.mark.parametrize("view", PLANE_VIEWS.values(), ids=PLANE_VIEWS.keys())
@pytest.mark.parametrize("fn", [_core.reduce, _core.region_energy, _core.region_entropy])
def test_plane_views_match_contiguous_copy(fn, view):
    plane = np.random.default_rng(3).random((12, 17)).astype(np.float32)
    v = view(plane)
    out = fn(v)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_array_equal(out, fn(np.ascontiguousarray(v)))


def test_plane_input_is_left_alone():
    plane = np.random.default_rng(4).random((8, 8)).astype(np.float32)
    before = plane.copy()
    out = _core.region_deviation(plane)
    out[...] = 0  # the result is a copy of its own
    np.testing.assert_array_equal(plane, before)


# ---- warps -------------------------------------------------------------------------

WARP = np.array([[1, 0, 3], [0, 1, -2]], np.float32)


@pytest.mark.parametrize(
    "warps, exc, text",
    [
        ([np.eye(3, dtype=np.float32)], ValueError, WARP_SHAPE_ERROR),
        ([WARP.T.copy()], ValueError, WARP_SHAPE_ERROR),
        ([WARP.astype(np.float64)], TypeError, "got a 2-D float64 ndarray"),
        ([WARP[None]], TypeError, "got a 3-D float32 ndarray"),
        ([WARP.tolist()], TypeError, "got list"),
        ([WARP, None], TypeError, "got NoneType"),
    ],
    ids=["3x3", "3x2", "float64", "3-d", "nested list", "none after a good one"],
)
def test_warp_refusals(warps, exc, text):
    with pytest.raises(exc) as info:
        _core.compute_canvas_py(warps, (64, 48))
    if exc is TypeError:
        assert "float32" in str(info.value) and str(info.value).endswith(text)
    else:
        assert str(info.value) == text


def test_warps_not_iterable_is_type_error():
    with pytest.raises(TypeError):
        _core.compute_canvas_py(5, (64, 48))


def test_warps_from_views_and_generators():
    views = [WARP, np.asfortranarray(WARP), misaligned(WARP), np.ascontiguousarray(WARP[::-1])[::-1]]
    size, out = _core.compute_canvas_py((w for w in views), (64, 48), keep_size=True)
    assert size == (64, 48)
    for w in out:
        assert w.dtype == np.float32 and w.shape == (2, 3) and w.flags.c_contiguous
        np.testing.assert_array_equal(w, WARP)


def test_warp_iterator_exception_propagates():
    class Boom(Exception):
        pass

    def gen():
        yield WARP
        raise Boom()

    with pytest.raises(Boom):
        _core.compute_canvas_py(gen(), (64, 48))


# ---- paths and image lists ------------------------------------------------------------


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_folder_as_str_and_path_object(stack_folder, frames):
    for folder in (str(stack_folder), stack_folder, FsPath(str(stack_folder))):
        scores, kept, _, _ = _core.cull_scores(folder, (64, 48))
        assert len(scores) == len(frames) and all(kept)


def test_fspath_is_looked_up_on_the_instance(stack_folder, frames):
    obj = type("Plain", (), {})()
    obj.__fspath__ = lambda: str(stack_folder)
    scores, _, _, _ = _core.cull_scores(obj, (64, 48))
    assert len(scores) == len(frames)


def test_folder_with_one_image(tmp_path, frames):
    _core.write_image(frames[0], str(tmp_path / "only.png"))
    (tmp_path / "notes.txt").write_text("not an image")
    with pytest.raises(ValueError) as info:
        _core.cull_scores(str(tmp_path), (64, 48))
    assert str(info.value) == f"Need at least 2 images in '{tmp_path}', found 1."


def test_missing_folder_carries_the_listing_error(tmp_path):
    missing = tmp_path / "nowhere"
    with pytest.raises(ValueError) as info:
        _core.cull_scores(str(missing), (64, 48))
    assert str(info.value).startswith(f"could not read directory '{missing}': ")
    assert "(os error 2)" in str(info.value)


@pytest.mark.parametrize(
    "images, exc, text",
    [
        ([], ValueError, "Need at least 2 images, got 0."),
        (b"", ValueError, "Need at least 2 images, got 0."),
        (b"ab", TypeError, RGB_TYPE_ERROR),
        (np.zeros((5, 6, 3), np.uint8), TypeError, RGB_TYPE_ERROR),
        ([np.zeros((5, 6, 3), np.uint8), 3], TypeError, RGB_TYPE_ERROR),
        ([np.zeros((5, 6, 4), np.uint8)] * 2, ValueError, "expected an RGB array with 3 channels, got 4"),
    ],
    ids=["empty list", "empty bytes", "bytes", "one 3-d image", "int item", "rgba items"],
)
def test_image_list_refusals(images, exc, text):
    with pytest.raises(exc) as info:
        _core.cull_scores(images, (6, 5))
    assert str(info.value) == text


def test_list_of_one_path(frame_files):
    with pytest.raises(ValueError) as info:
        _core.cull_scores([frame_files[0]], (64, 48))
    assert str(info.value) == "Need at least 2 images, got 1."


def test_str_path_then_bytes_path(frame_files):
    with pytest.raises(TypeError) as info:
        _core.cull_scores([frame_files[0], frame_files[1].encode()], (64, 48))
    assert str(info.value) == RGB_TYPE_ERROR


def test_fspath_returning_bytes_is_type_error(frame_files):
    with pytest.raises(TypeError, match=r"__fspath__\(\) to return str, not bytes"):
        _core.cull_scores([frame_files[0], FsPath(frame_files[1].encode())], (64, 48))


def test_fspath_errors_propagate(frame_files):
    class Broken:
        def __fspath__(self):
            raise KeyError("inside fspath")

    class Lookup:
        def __getattr__(self, name):
            raise RuntimeError("lookup failed")

    with pytest.raises(KeyError, match="inside fspath"):
        _core.cull_scores([frame_files[0], Broken()], (64, 48))
    with pytest.raises(RuntimeError, match="lookup failed"):
        _core.cull_scores([frame_files[0], Lookup()], (64, 48))


def test_attribute_error_subclass_means_not_a_path(frame_files):
    class Missing(AttributeError):
        pass

    class NotAPath:
        def __getattr__(self, name):
            raise Missing(name)

    with pytest.raises(TypeError) as info:
        _core.cull_scores([frame_files[0], NotAPath()], (64, 48))
    assert str(info.value) == RGB_TYPE_ERROR


NUL_PATH_CALLS = {
    "list_image_files": lambda p, img: _core.list_image_files(p),
    "probe_size": lambda p, img: _core.probe_size(p),
    "read_image": lambda p, img: _core.read_image(p),
    "write_image": lambda p, img: _core.write_image(img, p),
    "run_py folder": lambda p, img: _core.run_py(run_config(p)),
    "run_py path object": lambda p, img: _core.run_py(run_config(FsPath(p))),
    "run_py list": lambda p, img: _core.run_py(run_config([img, p])),
    "cull_scores folder": lambda p, img: _core.cull_scores(p, (7, 5)),
    "align_images_py list": lambda p, img: _core.align_images_py([img, FsPath(p)], (7, 5)),
    "stack_images_py list": lambda p, img: _core.stack_images_py([p, img], identity_warps(2), 1, 4.0),
    "slab_images_py list": lambda p, img: _core.slab_images_py([img, p], identity_warps(2), 2, 0, 1, 4.0, (7, 5)),
}


@pytest.mark.parametrize("call", NUL_PATH_CALLS.values(), ids=NUL_PATH_CALLS.keys())
def test_path_holding_a_null_byte_is_refused(tmp_path, call):
    # The operating system would stop at the NUL and use the file "victim".
    victim = tmp_path / "victim"
    victim.write_bytes(b"kept")
    image = rgb()
    _core.write_image(image, str(tmp_path / "victim.png"))
    with pytest.raises(ValueError) as info:
        call(f"{victim}\0.png", image)
    assert str(info.value) == "embedded null byte"
    assert victim.read_bytes() == b"kept"


def test_unencodable_str_path():
    # A surrogate escapes a byte only from U+DC80 to U+DCFF.
    for path in ("a\ud800.png", "a\udc7f.png"):
        with pytest.raises(UnicodeEncodeError):
            _core.cull_scores([path, "b.png"], (64, 48))
        with pytest.raises(UnicodeEncodeError):
            _core.read_image(path)


# ---- names that are not UTF-8 ------------------------------------------------------------


@pytest.fixture
def undecodable(tmp_path, frames):
    """A folder named b"caf\xe9" holding the frames as PNG files whose names
    end in the byte 0xff, written by their names' bytes."""
    folder = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(folder)
    for i, f in enumerate(frames):
        name = folder + b"/frame_%02d\xff.png" % (i + 1)
        _core.write_image(f, os.fsdecode(name))
    return folder


def test_names_that_are_not_utf8_round_trip(undecodable, frames):
    assert sorted(os.listdir(undecodable)) == [b"frame_%02d\xff.png" % (i + 1) for i in range(len(frames))]
    listed = _core.list_image_files(os.fsdecode(undecodable))
    assert listed == [os.fsdecode(undecodable + b"/" + name) for name in sorted(os.listdir(undecodable))]
    for path, frame in zip(listed, frames):
        assert _core.probe_size(path) == (frame.shape[1], frame.shape[0])
        np.testing.assert_array_equal(_core.read_image(path), frame)


def test_every_path_taking_function_opens_such_names(undecodable, frames):
    folder = os.fsdecode(undecodable)
    listed = _core.list_image_files(folder)
    warps = identity_warps(len(frames))
    size = (frames[0].shape[1], frames[0].shape[0])
    expected = {
        "run_py": _core.run_py(run_config(frames))[0],
        "cull_scores": _core.cull_scores(frames, size)[0],
        "align_images_py": _core.align_images_py(frames, size),
        "stack_images_py": _core.stack_images_py(frames, warps, 1, 4.0),
        "slab_images_py": _core.slab_images_py(frames, warps, 2, 1, 1, 4.0, size),
    }
    calls = {
        "run_py": [
            lambda: _core.run_py(run_config(folder))[0],
            lambda: _core.run_py(run_config(pathlib.Path(folder)))[0],
            lambda: _core.run_py(run_config(listed))[0],
            lambda: _core.run_py(run_config([frames[0], *listed[1:]]))[0],
        ],
        "cull_scores": [lambda: _core.cull_scores(folder, size)[0], lambda: _core.cull_scores(listed, size)[0]],
        "align_images_py": [lambda: _core.align_images_py(folder, size)],
        "stack_images_py": [lambda: _core.stack_images_py(listed, warps, 1, 4.0)],
        "slab_images_py": [lambda: _core.slab_images_py(pathlib.Path(folder), warps, 2, 1, 1, 4.0, size)],
    }
    for name, variants in calls.items():
        for call in variants:
            got = call()
            want = expected[name]
            if isinstance(want, list):
                assert len(got) == len(want), name
                for g, w in zip(got, want):
                    np.testing.assert_array_equal(g, w, err_msg=name)
            else:
                np.testing.assert_array_equal(got, want, err_msg=name)


@pytest.mark.parametrize(
    "name, shown",
    [
        (b"caf\xe9/new\nline.png", "caf\ufffd/new\\nline.png"),
        # A backslash breaks no line: shown as it is, also beside a break.
        (b"back\\slash/x.png", "back\\slash/x.png"),
        (b"back\\\nslash/x\\.png", "back\\\\nslash/x\\.png"),
    ],
    ids=["not UTF-8, line break", "backslash", "backslash and line break"],
)
def test_messages_show_such_names_lossily_and_on_one_line(tmp_path, name, shown):
    missing = os.fsdecode(os.fsencode(tmp_path) + b"/" + name)
    shown = str(tmp_path) + "/" + shown
    reason = "No such file or directory (os error 2)"
    with pytest.raises(ValueError) as info:
        _core.read_image(missing)
    assert str(info.value) == f"could not read image '{shown}': {reason}"
    with pytest.raises(ValueError) as info:
        _core.write_image(rgb(), missing)
    assert str(info.value) == f"could not write image '{shown}': {reason}"
    with pytest.raises(ValueError) as info:
        _core.list_image_files(missing)
    assert str(info.value) == f"could not read directory '{shown}': {reason}"


def test_four_dimensional_array_is_a_list_of_frames(frames):
    stacked = np.stack(frames)
    scores, kept, _, _ = _core.cull_scores(stacked, (64, 48))
    assert len(scores) == len(frames)
    assert scores == _core.cull_scores(frames, (64, 48))[0]


def test_generator_is_consumed_once_and_its_errors_propagate(frames):
    consumed = []

    def gen():
        for f in frames:
            consumed.append(1)
            yield f

    g = gen()
    assert len(_core.cull_scores(g, (64, 48))[0]) == len(frames)
    with pytest.raises(ValueError, match="got 0"):
        _core.cull_scores(g, (64, 48))
    assert len(consumed) == len(frames)

    def failing():
        yield frames[0]
        raise LookupError("from the generator")

    with pytest.raises(LookupError, match="from the generator"):
        _core.cull_scores(failing(), (64, 48))


def test_mixed_list_keeps_its_order(tmp_path):
    # Frames 0 and 1 show one scene, 2 and 3 another; slabs of two frames with
    # no overlap fuse exactly the pairs, so a reordered list would mix them.
    rng = np.random.default_rng(5)
    x = rng.integers(0, 256, (24, 32, 3)).astype(np.uint8)
    y = rng.integers(0, 256, (24, 32, 3)).astype(np.uint8)
    px = str(tmp_path / "x.png")
    py = str(tmp_path / "y.png")
    _core.write_image(x, px)
    _core.write_image(y, py)
    images = [px, x, pathlib.Path(py), y]
    slabs = _core.slab_images_py(images, identity_warps(4), 2, 0, 2, 4.0, (32, 24), only_slab=True)
    assert len(slabs) == 2
    np.testing.assert_allclose(slabs[0], x, atol=1)
    np.testing.assert_allclose(slabs[1], y, atol=1)


# ---- frames without pixels at the pipeline entries ------------------------------------


def test_empty_frame_is_refused_before_the_engine(frames):
    empty = np.zeros((0, 64, 3), np.uint8)
    images = [frames[0], empty, frames[1]]
    expected = "image at index 1 has no pixels: shape (0, 64, 3)"
    calls = [
        lambda: _core.cull_scores(images, (64, 48)),
        lambda: _core.align_images_py(images, (64, 48)),
        lambda: _core.stack_images_py(images, identity_warps(3), 2, 4.0),
        lambda: _core.slab_images_py(images, identity_warps(3), 2, 0, 2, 4.0, (64, 48)),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == expected


def test_empty_array_converts_for_direct_functions(tmp_path):
    # The conversion itself accepts empty images; writing one is the image
    # layer's business, which refuses it with its own load error.
    with pytest.raises(ValueError):
        _core.write_image(np.zeros((0, 3, 3), np.uint8), str(tmp_path / "e.png"))


def test_paths_are_not_made_absolute(stack_folder, frames):
    cwd = os.getcwd()
    try:
        os.chdir(stack_folder.parent)
        scores, _, _, _ = _core.cull_scores(stack_folder.name, (64, 48))
    finally:
        os.chdir(cwd)
    assert len(scores) == len(frames)


def test_folder_inside_a_list_is_a_file_path(stack_folder, frame_files):
    with pytest.raises(ValueError) as info:
        _core.cull_scores([str(stack_folder), frame_files[0]], (64, 48))
    assert str(info.value).startswith(f"could not read image '{stack_folder}': ")
