"""The module's attributes and its direct functions: image files, the level
count, the pyramid and region primitives and the canvas."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from conftest import SPECIAL_DESTINATIONS, identity, not_a_file, special_destination

import tessaplane
from tessaplane import _core

FUNCTIONS = [
    "list_image_files",
    "probe_size",
    "read_image",
    "write_image",
    "compute_levels",
    "reduce",
    "expand",
    "region_energy",
    "region_deviation",
    "region_entropy",
    "compute_canvas_py",
    "align_images_py",
    "stack_images_py",
    "slab_images_py",
    "cull_scores",
    "run_py",
    "cli_main",
]


def test_version():
    assert _core.__version__ == "2.0.0"
    assert tessaplane.__version__ == "2.0.0"


def test_attributes_in_order():
    names = [n for n in vars(_core) if not n.startswith("__") or n == "__version__"]
    assert names == ["__version__", "Interrupted", "IMAGE_EXTENSIONS", *FUNCTIONS, "StreamingFocusStacker"]
    assert _core.__doc__ == ""
    assert _core.__name__ == "tessaplane._core"


def test_dir_lists_the_functions_and_classes():
    listed = dir(_core)
    assert set(FUNCTIONS) | {"Interrupted", "StreamingFocusStacker"} <= set(listed)
    assert len(FUNCTIONS) == 17
    assert isinstance(_core.StreamingFocusStacker, type)
    assert tessaplane.StreamingFocusStacker is _core.StreamingFocusStacker
    assert tessaplane.cli_main is _core.cli_main


def test_image_extensions():
    assert _core.IMAGE_EXTENSIONS == (".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    fn = getattr(_core, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name and fn.__module__ == "tessaplane._core"


# ---- image files --------------------------------------------------------------------------------


def test_list_image_files(tmp_path):
    image = np.zeros((4, 5, 3), np.uint8)
    for name in ("img10.png", "img2.jpg", "b.TIFF", "notes.txt", "c.webp"):
        if name.endswith(".txt"):
            (tmp_path / name).write_text("x")
        else:
            _core.write_image(image, str(tmp_path / name))
    (tmp_path / "sub.png").mkdir()  # only regular files and links to them are image files
    os.mkfifo(tmp_path / "pipe.jpg")
    os.symlink(tmp_path / "c.webp", tmp_path / "link.webp")
    listed = _core.list_image_files(str(tmp_path))
    assert listed == [str(tmp_path / n) for n in ("b.TIFF", "c.webp", "img10.png", "img2.jpg", "link.webp")]


def test_list_image_files_gives_undecodable_names_as_os_fsdecode(tmp_path):
    image = np.zeros((4, 5, 3), np.uint8)
    _core.write_image(image, str(tmp_path / "plain.png"))
    os.rename(os.fsencode(tmp_path / "plain.png"), os.fsencode(tmp_path) + b"/caf\xe9.png")
    assert _core.list_image_files(str(tmp_path)) == [str(tmp_path / "caf\udce9.png")]


def test_list_image_files_errors(tmp_path):
    with pytest.raises(ValueError, match=r"could not read directory '.*nowhere': .*\(os error 2\)"):
        _core.list_image_files(str(tmp_path / "nowhere"))
    with pytest.raises(TypeError):
        _core.list_image_files(tmp_path)


@pytest.mark.parametrize("dtype, ext", [(np.uint8, "png"), (np.uint16, "png"), (np.uint16, "tif"), (np.uint8, "webp")])
def test_write_then_read_and_probe(tmp_path, dtype, ext):
    rng = np.random.default_rng(2)
    top = 255 if dtype == np.uint8 else 65535
    image = rng.integers(0, top + 1, (7, 11, 3)).astype(dtype)
    path = str(tmp_path / f"img.{ext}")
    assert _core.write_image(image, path) is None
    assert _core.probe_size(path) == (11, 7)
    back = _core.read_image(path)
    assert back.dtype == dtype and back.flags.c_contiguous and back.flags.writeable
    np.testing.assert_array_equal(back, image)


def test_jpeg_quality_defaults_to_95(tmp_path):
    image = np.random.default_rng(3).integers(0, 256, (16, 16, 3)).astype(np.uint8)
    default, explicit, low = (str(tmp_path / f"{n}.jpg") for n in ("default", "explicit", "low"))
    _core.write_image(image, default)
    _core.write_image(image, explicit, 95)
    _core.write_image(image, low, 0)  # accepted and passed on
    assert pathlib.Path(default).read_bytes() == pathlib.Path(explicit).read_bytes()
    assert pathlib.Path(low).stat().st_size < pathlib.Path(default).stat().st_size
    # Above the default the quality still counts, up to 100; beyond, it acts as 100.
    top, beyond = str(tmp_path / "top.jpg"), str(tmp_path / "beyond.jpg")
    _core.write_image(image, top, 100)
    _core.write_image(image, beyond, 255)
    assert pathlib.Path(top).read_bytes() != pathlib.Path(default).read_bytes()
    assert pathlib.Path(beyond).read_bytes() == pathlib.Path(top).read_bytes()


def test_sixteen_bit_jpeg_keeps_the_high_byte(tmp_path):
    image = np.full((8, 8, 3), 0x80FF, np.uint16)
    path = str(tmp_path / "high.jpg")
    _core.write_image(image, path)
    back = _core.read_image(path)
    assert back.dtype == np.uint8
    assert np.abs(back.astype(int) - 0x80).max() <= 1


# Writes a small image to the path given, printing the error it raises.
WRITE_ONE = """
import sys
import numpy as np
from tessaplane import _core
try:
    _core.write_image(np.zeros((4, 4, 3), np.uint8), sys.argv[1])
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", SPECIAL_DESTINATIONS)
def test_write_image_refuses_a_destination_that_is_no_file(tmp_path, kind):
    destination, special = special_destination(tmp_path, kind)
    before = identity(special)
    # In a child, so that a write waiting on the FIFO for a reader ends at the
    # time limit.
    done = subprocess.run(
        [sys.executable, "-c", WRITE_ONE, str(destination)], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, not_a_file(destination) + "\n", "")
    assert identity(special) == before
    assert sorted(os.listdir(tmp_path)) == sorted({destination.name, special.name})


def test_probe_size_errors(tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(ValueError) as info:
        _core.probe_size(str(missing))
    assert str(info.value).startswith(f"could not read image '{missing}': ")
    with pytest.raises(TypeError):
        _core.probe_size(missing)


def test_read_image_errors(tmp_path):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"\x89PNG broken")
    with pytest.raises(ValueError, match=r"could not read image '.*bad\.png': "):
        _core.read_image(str(bad))


def test_write_image_converts_path_and_quality_before_the_image(tmp_path):
    with pytest.raises(TypeError, match="str path"):
        _core.write_image(np.zeros((4, 4), np.uint8), 123)
    with pytest.raises(OverflowError):
        _core.write_image(np.zeros((4, 4), np.uint8), str(tmp_path / "x.jpg"), 300)
    with pytest.raises(TypeError, match="RGB ndarray"):
        _core.write_image(np.zeros((4, 4), np.uint8), str(tmp_path / "x.jpg"), 90)


def test_write_image_to_a_missing_folder(tmp_path):
    target = tmp_path / "no" / "x.png"
    with pytest.raises(ValueError, match="could not"):
        _core.write_image(np.zeros((4, 4, 3), np.uint8), str(target))


# ---- compute_levels -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, max_levels, expected",
    [
        ((16, 16), 6, 0),
        ((17, 500), 6, 1),
        ((500, 33), 6, 1),
        ((34, 34), 6, 2),
        ((67, 100), 6, 2),
        ((68, 100), 6, 3),
        ((135, 135), 6, 3),
        ((136, 136), 6, 4),
        ((4000, 6000), 6, 6),
        ((6000, 4000), 3, 3),
        ((4000, 6000), 0, 0),
        ((17, 17), 0, 0),
        ((0, 4000), 6, 0),
    ],
)
def test_compute_levels(shape, max_levels, expected):
    assert _core.compute_levels(shape, max_levels) == expected


def test_compute_levels_default_matches_the_automatic_rule():
    for side in (16, 17, 33, 34, 100, 1000, 5000):
        assert _core.compute_levels((side, side)) == min(_core.compute_levels((side, side), 100), 6)


# ---- pyramid and region primitives ------------------------------------------------------------------


def plane(rows, cols, seed=0):
    return np.random.default_rng(seed).random((rows, cols)).astype(np.float32)


@pytest.mark.parametrize("rows, cols", [(8, 8), (7, 5), (1, 9), (3, 4)])
def test_reduce_halves_rounding_up(rows, cols):
    out = _core.reduce(plane(rows, cols))
    assert out.shape == ((rows + 1) // 2, (cols + 1) // 2) and out.dtype == np.float32


def test_reduce_of_a_constant_is_that_constant():
    np.testing.assert_allclose(_core.reduce(np.full((9, 6), 3.5, np.float32)), 3.5, rtol=1e-6)


@pytest.mark.parametrize("target", [(5, 7), (6, 8), (1, 1), (0, 0)])
def test_expand_shapes(target):
    out = _core.expand(plane(3, 4), target)
    assert out.shape == target


def test_expand_keeps_the_top_left_of_the_doubled_image():
    p = plane(3, 4)
    full = _core.expand(p, (6, 8))
    np.testing.assert_array_equal(_core.expand(p, (5, 7)), full[:5, :7])


@pytest.mark.parametrize("target", [(7, 8), (6, 9), (100, 100)])
def test_expand_beyond_twice_is_refused(target):
    with pytest.raises(ValueError) as info:
        _core.expand(plane(3, 4), target)
    assert str(info.value) == f"target shape ({target[0]}, {target[1]}) exceeds twice the image shape (3, 4)"


def test_region_energy_is_the_mean_of_squares():
    p = plane(6, 7)
    out = _core.region_energy(p, 3)
    padded = np.pad(p.astype(np.float64) ** 2, 1, mode="symmetric")
    expected = sum(padded[i : i + 6, j : j + 7] for i in range(3) for j in range(3)) / 9
    np.testing.assert_allclose(out, expected, rtol=1e-5)


def test_region_measures_defaults_and_shapes():
    p = plane(10, 12)
    for fn, default in ((_core.region_energy, 3), (_core.region_deviation, 3), (_core.region_entropy, 8)):
        out = fn(p)
        assert out.shape == p.shape and out.dtype == np.float32
        np.testing.assert_array_equal(out, fn(p, default))
    assert (_core.region_deviation(p) >= 0).all()
    np.testing.assert_array_equal(_core.region_deviation(np.full((5, 5), 2.0, np.float32)), 0)


# ---- compute_canvas_py ----------------------------------------------------------------------------------


def test_compute_canvas_py_empty():
    assert _core.compute_canvas_py([], (640, 480)) == ((1, 1), [])
    assert _core.compute_canvas_py([], (640, 480), keep_size=True) == ((640, 480), [])


def test_compute_canvas_py_union_and_crop():
    ident = np.array([[1, 0, 0], [0, 1, 0]], np.float32)
    moved = np.array([[1, 0, 10], [0, 1, -5]], np.float32)
    (w, h), warps = _core.compute_canvas_py([ident, moved], (100, 80))
    assert (w, h) == (110, 85)
    assert len(warps) == 2 and all(x.dtype == np.float32 and x.shape == (2, 3) for x in warps)
    (cw, ch), _ = _core.compute_canvas_py([ident, moved], (100, 80), crop=True)
    assert cw <= 100 and ch <= 80
