"""The pipeline functions: run_py and its settings mapping, and culling,
alignment, stacking and slabbing each on their own."""

from __future__ import annotations

import collections
import pathlib
import struct
import zlib

import numpy as np
import pytest
from conftest import RUN_KEYS, identity_warps, make_stack, run_config, sharpness

from tessaplane import _core

SAMPLE_STACK = pathlib.Path(__file__).resolve().parents[2] / "samples" / "stack"


def fused_error(image, truth):
    return np.abs(image.astype(np.int64) - truth.astype(np.int64)).mean()


def check_slabs(slabs, frames, warps, size, overlap, canvas, sharpness=4.0):
    """Each slab image is its own frames fused with their own warps (two
    levels, one worker). A slab of one frame is compared with that frame
    fused with itself, which can round a sample the other way."""
    step = size - overlap if overlap < size else 1
    starts = range(0, max(len(frames) - overlap, 1), step) if overlap < size else range(max(len(frames) - size + 1, 1))
    assert len(slabs) == len(starts)
    for slab, start in zip(slabs, starts):
        end = min(start + size, len(frames))
        if end - start == 1:
            expected = _core.stack_images_py(
                frames[start:end] * 2, warps[start:end] * 2, 2, sharpness, canvas_size=canvas, workers=1
            )
            assert np.abs(slab.astype(np.int64) - expected).max() <= 1, (start, end)
        else:
            expected = _core.stack_images_py(frames[start:end], warps[start:end], 2, sharpness, canvas_size=canvas, workers=1)
            np.testing.assert_array_equal(slab, expected, err_msg=f"frames {start} to {end - 1}")


class Watched(dict):
    """A settings mapping that records which keys were read, in order."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


# ---- run_py ---------------------------------------------------------------------------------


@pytest.mark.parametrize("depth", [8, 16])
def test_run_py_fuses_in_memory_frames(depth):
    truth, frames = make_stack(depth=depth)
    image, slabs = _core.run_py(run_config(frames))
    assert slabs is None
    assert image.shape == truth.shape and image.dtype == truth.dtype
    assert image.flags.c_contiguous and image.flags.writeable and image.flags.owndata
    # The fusion keeps each frame's sharp band: far closer to the scene than any frame.
    assert fused_error(image, truth) < 0.25 * min(fused_error(f, truth) for f in frames)


@pytest.mark.parametrize("form", ["folder str", "folder path", "file list", "mixed list"])
def test_run_py_image_forms_agree(stack_folder, frame_files, frames, form):
    images = {
        "folder str": str(stack_folder),
        "folder path": stack_folder,
        "file list": frame_files,
        "mixed list": [frame_files[0], frames[1], pathlib.Path(frame_files[2])],
    }[form]
    image, slabs = _core.run_py(run_config(images))
    expected, _ = _core.run_py(run_config(frames))
    np.testing.assert_array_equal(image, expected)


def test_run_py_with_alignment_and_culling(stack):
    truth, frames = stack
    progress = []
    image, slabs = _core.run_py(
        run_config(frames, no_align=False, cull=0.0, reference=1), progress=lambda *a: progress.append(a)
    )
    assert slabs is None and image.shape == truth.shape
    # Nothing culled, nothing moved: every frame's sharp band kept.
    assert fused_error(image, truth) < 0.25 * min(fused_error(f, truth) for f in frames)
    stages = [stage for _, stage, _ in progress]
    assert stages[0] == "loading" and stages[-1] == "complete"
    assert "culling" in stages and "aligning" in stages and "stacking" in stages


def test_run_py_only_slab_gives_the_slabs():
    truth, frames = make_stack(5)
    image, slabs = _core.run_py(run_config(frames, slab=(2, 0), only_slab=True, workers=1))
    assert image is None
    assert isinstance(slabs, list) and len(slabs) == 3
    assert all(s.shape == truth.shape and s.dtype == np.uint8 for s in slabs)
    # Frames 1-2, 3-4 and 5.
    check_slabs(slabs, frames, identity_warps(5), 2, 0, (64, 48))


def test_run_py_slabbed_fusion_gives_one_image():
    truth, frames = make_stack(5)
    delivered = []
    image, slabs = _core.run_py(
        run_config(frames, slab=(3, 1), recursive_slab=True, workers=1), on_slab=lambda _, a: delivered.append(a)
    )
    assert slabs is None and image.shape == truth.shape
    # Frames 1-3 and 3-5 fused, then the two slab images: two fit one slab.
    check_slabs(delivered, frames, identity_warps(5), 3, 1, (64, 48))
    np.testing.assert_array_equal(image, _core.stack_images_py(delivered, identity_warps(2), 2, 4.0, workers=1))


def test_run_py_reads_the_keys_in_order_and_no_others(frames):
    config = Watched(run_config(frames), extra="never read")
    _core.run_py(config)
    assert config.read == list(RUN_KEYS)


def test_run_py_missing_key_after_images(frames):
    config = Watched(run_config(frames))
    del config["levels"]
    with pytest.raises(KeyError) as info:
        _core.run_py(config)
    assert info.value.args == ("levels",)
    assert config.read == list(RUN_KEYS[: RUN_KEYS.index("levels") + 1])


def test_run_py_missing_images():
    with pytest.raises(KeyError):
        _core.run_py({})


def test_run_py_mapping_that_supplies_keys(frames):
    defaults = run_config(frames, workers=1)
    config = collections.defaultdict(lambda: None)
    config.update({k: v for k, v in defaults.items() if k not in ("cull", "slab")})
    image, slabs = _core.run_py(config)
    assert image is not None and slabs is None
    np.testing.assert_array_equal(image, _core.run_py(defaults)[0])


@pytest.mark.parametrize(
    "key, value, exc",
    [
        ("reference", None, TypeError),
        ("reference", 1.0, TypeError),
        ("reference", 2**63, OverflowError),
        ("slab", [2, 0], TypeError),
        ("slab", (2, 0, 1), ValueError),
        ("slab", (2, -1), OverflowError),
        ("levels", -1, OverflowError),
        ("workers", None, TypeError),
        ("no_align", 1, TypeError),
        ("cull", "0.1", TypeError),
        ("min_shift", None, TypeError),
    ],
)
def test_run_py_value_errors(frames, key, value, exc):
    with pytest.raises(exc):
        _core.run_py(run_config(frames, **{key: value}))


def test_run_py_engine_errors(frames):
    with pytest.raises(ValueError) as info:
        _core.run_py(run_config(frames, slab=(1, 0)))
    assert str(info.value) == "Slab SIZE must be at least 2."
    with pytest.raises(ValueError) as info:
        _core.run_py(run_config(frames, slab=(2, 2)))
    assert str(info.value) == "Slab OVERLAP must be >= 0 and < SIZE (2)."


def test_run_py_folder_of_one_image_reads_every_key(tmp_path, frames):
    _core.write_image(frames[0], str(tmp_path / "a.png"))
    config = Watched(run_config(str(tmp_path)))
    with pytest.raises(ValueError) as info:
        _core.run_py(config)
    assert str(info.value) == f"Need at least 2 images in '{tmp_path}', found 1."
    assert config.read == list(RUN_KEYS)


def test_run_py_list_of_one_path_fails_before_other_keys(frame_files):
    config = Watched(run_config([frame_files[0]]))
    with pytest.raises(ValueError) as info:
        _core.run_py(config)
    assert str(info.value) == "Need at least 2 images, got 1."
    assert config.read == ["images"]


def test_run_py_mixed_list_decodes_paths_at_once(tmp_path, frame_files, frames):
    unreadable = tmp_path / "broken.png"
    unreadable.write_bytes(b"not a png")
    config = Watched(run_config([frame_files[0], str(unreadable), frames[2]]))
    with pytest.raises(ValueError) as info:
        _core.run_py(config)
    assert str(info.value).startswith(f"could not read image '{unreadable}': ")
    assert config.read == ["images"]


def test_run_py_file_list_is_opened_by_the_engine(tmp_path, frame_files):
    # Only paths: nothing is decoded before the run, so the missing file is
    # reported by the run after every key was read.
    missing = str(tmp_path / "missing.png")
    config = Watched(run_config([frame_files[0], missing]))
    with pytest.raises(ValueError, match="could not read image"):
        _core.run_py(config)
    assert config.read == list(RUN_KEYS)


def test_run_py_empty_frame(frames):
    config = run_config([frames[0], np.zeros((48, 0, 3), np.uint8)])
    with pytest.raises(ValueError) as info:
        _core.run_py(config)
    assert str(info.value) == "image at index 1 has no pixels: shape (48, 0, 3)"


def test_run_py_does_not_keep_the_input_arrays(stack):
    truth, frames = stack
    copies = [f.copy() for f in frames]
    image, _ = _core.run_py(run_config(copies))
    for f in copies:
        f[...] = 0
    np.testing.assert_array_equal(image, _core.run_py(run_config(frames))[0])


@pytest.mark.skipif(not SAMPLE_STACK.is_dir(), reason="the sample stack is not in the checkout")
def test_run_py_on_the_sample_stack():
    files = _core.list_image_files(str(SAMPLE_STACK))
    config = run_config(str(SAMPLE_STACK), no_align=False)
    progress = []
    image, slabs = _core.run_py(config, progress=lambda *a: progress.append(a))
    first = _core.read_image(files[0])
    assert slabs is None and image.dtype == np.uint8
    assert image.ndim == 3 and image.shape[2] == 3
    assert abs(image.shape[0] - first.shape[0]) <= first.shape[0] // 10
    assert progress[-1] == (1.0, "complete", "Complete")
    # Each frame is sharp in one part of the scene only; the fusion everywhere.
    assert sharpness(image) > 1.2 * max(sharpness(_core.read_image(f)) for f in files)


# ---- cull_scores -------------------------------------------------------------------------------


def test_cull_scores_defaults(frames):
    scores, kept, threshold, rejected = _core.cull_scores(frames, (64, 48))
    assert threshold == 0.05
    assert len(scores) == len(kept) == len(frames)
    assert all(type(s) is float for s in scores) and all(type(k) is bool for k in kept)
    assert rejected == kept.count(False)


def test_cull_scores_drops_an_unfocused_frame():
    truth, frames = make_stack(3)
    smooth = np.full_like(truth, 128)
    scores, kept, threshold, rejected = _core.cull_scores(frames + [smooth], (64, 48), 0.5)
    assert kept == [True, True, True, False] and rejected == 1 and threshold == 0.5
    assert scores[3] < min(scores[:3])


# ---- align_images_py ----------------------------------------------------------------------------


def test_align_images_py_reference_is_identity(frames):
    warps = _core.align_images_py(frames, (64, 48), reference_idx=1)
    assert len(warps) == len(frames)
    assert all(w.dtype == np.float32 and w.shape == (2, 3) for w in warps)
    np.testing.assert_array_equal(warps[1], [[1, 0, 0], [0, 1, 0]])


def test_align_images_py_recovers_a_shift():
    rng = np.random.default_rng(11)
    scene = rng.integers(0, 256, (96, 128, 3)).astype(np.uint8)
    from conftest import box_blur

    scene = np.clip(box_blur(scene, 1) + 0.5, 0, 255).astype(np.uint8)
    moved = np.roll(scene, (3, -4), axis=(0, 1))
    a, b = scene[8:-8, 8:-8], moved[8:-8, 8:-8]
    warps = _core.align_images_py([a, b], (112, 80), reference_idx=0, min_shift=0.5)
    # b's pixel (x, y) shows a's content at (x + 4, y - 3).
    np.testing.assert_allclose(warps[1][:, 2], [4.0, -3.0], atol=0.5)


def test_align_images_py_checks(frames):
    with pytest.raises(ValueError) as info:
        _core.align_images_py(frames, (64, 48), reference_idx=3)
    assert str(info.value) == "reference 3 is out of range (0\u20132)."
    with pytest.raises(OverflowError):
        _core.align_images_py(frames, (64, 48), reference_idx=-1)


def test_align_images_py_plain_arguments_before_images():
    with pytest.raises(TypeError, match="expected a bool"):
        _core.align_images_py("/no/such/folder", (64, 48), full_res=1)


# ---- working sizes -------------------------------------------------------------------------------


def grey16_png(width, height):
    """The header of a 16-bit grey PNG, 2 bytes a pixel in the file (6 once
    decoded to RGB), with too little pixel data for a decode to finish."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


STAGES = [lambda images, size: _core.cull_scores(images, size), lambda images, size: _core.align_images_py(images, size)]


@pytest.mark.parametrize("stage", STAGES, ids=["cull_scores", "align_images_py"])
def test_reference_size_beyond_the_decoding_limit_is_refused(tmp_path, frames, stage):
    # A 16-bit RGB first file: 10000 x 9000 pixels of three 16-bit samples are
    # 540,000,000 bytes, past the limit of 536,870,912; at 8 bits they would fit.
    first = str(tmp_path / "first.png")
    _core.write_image(frames[0].astype(np.uint16) * 257, first)
    with pytest.raises(ValueError) as info:
        stage([first, frames[1]], (10000, 9000))
    assert str(info.value) == (
        f"could not read image '{first}': image of 10000x9000 with 6 bytes per pixel "
        "exceeds the decoding limit of 536870912 bytes"
    )
    # A 16-bit grey one is counted at its own 2 bytes a pixel: 16384 x 16385
    # of them pass the limit.
    grey = tmp_path / "grey.png"
    grey.write_bytes(grey16_png(100, 100))
    with pytest.raises(ValueError) as info:
        stage([str(grey), frames[1]], (16384, 16385))
    assert str(info.value) == (
        f"could not read image '{grey}': image of 16384x16385 with 2 bytes per pixel "
        "exceeds the decoding limit of 536870912 bytes"
    )


def test_reference_size_the_first_file_decodes_at_is_taken(tmp_path, frames):
    # 9500 x 9500 pixels of 16-bit grey are 180,500,000 bytes in the file:
    # culling goes on to load the frame, whose missing pixel data is the error.
    grey = tmp_path / "grey.png"
    grey.write_bytes(grey16_png(100, 100))
    with pytest.raises(ValueError) as info:
        _core.cull_scores([str(grey), frames[1]], (9500, 9500))
    assert str(info.value) == f"could not read image '{grey}': Not enough image data"


def test_run_refuses_a_working_size_a_tiny_header_declares(tmp_path, frames):
    # A 16-bit grey PNG of 60000 x 60000 pixels, 2 bytes each in the file,
    # declared in a few bytes: refused before any frame is loaded.
    folder = tmp_path / "shots"
    folder.mkdir()
    (folder / "a.png").write_bytes(grey16_png(60000, 60000))
    _core.write_image(frames[0], str(folder / "b.png"))
    assert _core.probe_size(str(folder / "a.png")) == (60000, 60000)
    reports = []
    with pytest.raises(ValueError) as info:
        _core.run_py(run_config(str(folder), cull=0.0), progress=lambda *r: reports.append(r))
    assert str(info.value) == (
        f"could not read image '{folder / 'a.png'}': image of 60000x60000 with 2 bytes per pixel "
        "exceeds the decoding limit of 536870912 bytes"
    )
    assert reports == [(0.0, "loading", "Loading images...")]


# ---- stack_images_py ------------------------------------------------------------------------------


def test_stack_images_py_canvas_and_levels(stack):
    truth, frames = stack
    out = _core.stack_images_py(frames, identity_warps(3), 3, 4.0)
    assert out.shape == truth.shape and out.dtype == np.uint8
    assert fused_error(out, truth) < 0.25 * min(fused_error(f, truth) for f in frames)
    # With no band levels nothing spreads across the frames' edge: the canvas
    # beyond it holds the frames' mirrored edges, or black with no_fill.
    bigger = _core.stack_images_py(frames, identity_warps(3), 0, 4.0, canvas_size=(80, 50))
    assert bigger.shape == (50, 80, 3)
    assert fused_error(bigger[:48, :64], truth) < 0.25 * min(fused_error(f, truth) for f in frames)
    assert fused_error(bigger[:48, 64:], truth[:, 63:47:-1]) < 0.25 * min(fused_error(f, truth) for f in frames)
    black = _core.stack_images_py(frames, identity_warps(3), 0, 4.0, canvas_size=(80, 50), no_fill=True)
    assert (black[:, 64:] == 0).all() and (black[48:] == 0).all()
    assert fused_error(black[:48, :64], truth) < 0.25 * min(fused_error(f, truth) for f in frames)


def test_stack_images_py_size_follows_the_first_frame():
    _, small = make_stack(2, 24, 32)
    _, large = make_stack(2, 48, 64)
    out = _core.stack_images_py([small[0], large[1]], identity_warps(2), 1, 4.0)
    assert out.shape == (24, 32, 3)
    # The larger frame enters halved, each pixel the mean of a 2x2 block.
    halved = np.floor(large[1].reshape(24, 2, 32, 2, 3).mean(axis=(1, 3)) + 0.5).astype(np.uint8)
    expected = _core.stack_images_py([small[0], halved], identity_warps(2), 1, 4.0)
    assert np.abs(out.astype(np.int64) - expected).max() <= 1


def test_stack_images_py_sixteen_bit():
    truth, frames = make_stack(3, depth=16)
    out = _core.stack_images_py(frames, identity_warps(3), 2, 4.0)
    assert out.dtype == np.uint16 and out.shape == truth.shape
    assert fused_error(out, truth) < 0.25 * min(fused_error(f, truth) for f in frames)


def test_stack_images_py_warp_count(frames):
    with pytest.raises(ValueError) as info:
        _core.stack_images_py(frames, identity_warps(2), 2, 4.0)
    assert str(info.value) == "expected one warp per image, got 2 warps for 3 images"


def test_stack_images_py_image_list_is_checked_before_warps(frames):
    with pytest.raises(ValueError, match="Need at least 2 images"):
        _core.stack_images_py(frames[:1], [None], 2, 4.0)
    with pytest.raises(TypeError, match="warp"):
        _core.stack_images_py(frames, [None] * 3, 2, 4.0)


# ---- slab_images_py --------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1])
def test_slab_images_py_size_too_small(frames, size):
    with pytest.raises(ValueError) as info:
        _core.slab_images_py(frames, identity_warps(3), size, 0, 2, 4.0, (64, 48))
    assert str(info.value) == "Slab SIZE must be at least 2."


def test_slab_images_py_canvas_is_required(frames):
    with pytest.raises(TypeError):
        _core.slab_images_py(frames, identity_warps(3), 2, 0, 2, 4.0, None)


def test_slab_images_py_overlap_not_below_size_is_accepted():
    _, frames = make_stack(6)
    names = []
    slabs = _core.slab_images_py(
        frames, identity_warps(6), 4, 4, 2, 4.0, (64, 48), workers=1, only_slab=True, on_slab=lambda n, a: names.append(n)
    )
    # Slabs start one frame apart: 0-3, 1-4, 2-5.
    assert len(slabs) == 3 and len(names) == 3
    check_slabs(slabs, frames, identity_warps(6), 4, 4, (64, 48))


@pytest.mark.parametrize(
    "n, size, only_slab, recursive, expect_list, count",
    [
        (3, 4, True, False, True, 1),
        (5, 2, True, True, True, 3),
        (5, 2, False, False, False, None),
        (5, 2, False, True, False, None),
    ],
    ids=["fewer frames than a slab", "only_slab wins over recursive", "one image", "recursive"],
)
def test_slab_images_py_results(n, size, only_slab, recursive, expect_list, count):
    truth, frames = make_stack(n)
    # Each frame a warp of its own, so that a slab fused with another slab's
    # warps shows, and a sharpness other than the usual 4.
    warps = [np.array([[1, 0, 0.75 * (i % 3)], [0, 1, -0.5 * (i % 2)]], np.float32) for i in range(n)]
    sharpness = 2.5
    delivered = []
    out = _core.slab_images_py(
        frames, warps, size, 0, 2, sharpness, (64, 48), workers=1, only_slab=only_slab, recursive=recursive,
        on_slab=lambda name, a: delivered.append((name, a)),
    )
    assert isinstance(out, list) == expect_list
    layers = [[a for name, a in delivered if name.startswith(f"slab_{k}_")] for k in (1, 2)]
    check_slabs(layers[0], frames, warps, size, 0, (64, 48), sharpness)
    if expect_list:
        assert len(out) == count and all(s.shape == truth.shape for s in out)
        for got, slab in zip(out, layers[0]):
            np.testing.assert_array_equal(got, slab)
        return
    assert out.shape == truth.shape
    # The slab images, in place, slabbed again while more than a slab's worth.
    last = layers[0]
    if recursive and len(last) > size:
        check_slabs(layers[1], last, identity_warps(len(last)), size, 0, (64, 48), sharpness)
        last = layers[1]
    assert len(last) <= size or not recursive
    expected = _core.stack_images_py(last, identity_warps(len(last)), 2, sharpness, canvas_size=(64, 48), workers=1)
    np.testing.assert_array_equal(out, expected)


def test_slab_images_py_warp_count(frames):
    with pytest.raises(ValueError) as info:
        _core.slab_images_py(frames, identity_warps(4), 2, 0, 2, 4.0, (64, 48))
    assert str(info.value) == "expected one warp per image, got 4 warps for 3 images"
