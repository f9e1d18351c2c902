"""cli_main: the whole command through the module. The command writes to the
process's own standard output and error, so its output is read with capfd."""

from __future__ import annotations

import collections
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from conftest import HEIGHT, WIDTH, identity_warps, make_stack, run_config

from tessaplane import _core

FORMATS = "Supported image extensions:\n  .jpg  .jpeg  .png  .tif  .tiff  .webp\n"


def write_frames(folder: pathlib.Path, frames, ext="png"):
    folder.mkdir(parents=True, exist_ok=True)
    for i, f in enumerate(frames):
        _core.write_image(f, str(folder / f"frame_{i + 1:02}.{ext}"))
    return folder


def fused_error(image, truth):
    return np.abs(image.astype(np.int64) - truth.astype(np.int64)).mean()


def run(capfd, argv):
    capfd.readouterr()
    status = _core.cli_main(argv)
    out, err = capfd.readouterr()
    return status, out, err


# ---- texts ------------------------------------------------------------------------------------


def test_no_arguments_prints_the_usage(capfd):
    status, usage, err = run(capfd, [])
    assert status == 0 and err == ""
    assert usage.startswith("Focus stack a folder of images")
    assert "Usage: tessaplane FOLDER [OPTIONS]\n       tessaplane --batch FOLDER [OPTIONS]\n" in usage
    for argv in (["--help"], ["-h"], ("--help",), ["--help", "--bogus"]):
        assert run(capfd, argv) == (0, usage, "")


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["--version"], "tessaplane 2.0.0\n"),
        (["-V"], "tessaplane 2.0.0\n"),
        (["--formats"], FORMATS),
        (collections.UserList(["--formats"]), FORMATS),
    ],
    ids=["--version", "-V", "--formats", "UserList"],
)
def test_texts(capfd, argv, expected):
    assert run(capfd, argv) == (0, expected, "")


def test_opencv_version(capfd):
    status, out, err = run(capfd, ["--opencv-version"])
    assert status == 0 and err == ""
    assert out.startswith("OpenCV 4.") and out.endswith("\n") and out.count("\n") == 1


# ---- argv ----------------------------------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize(
    "argv, exc",
    [
        ("--help", TypeError),
        (Text("--help"), TypeError),
        (b"--help", TypeError),
        ((a for a in ["--help"]), TypeError),
        ({"--help": 1}, TypeError),
        (None, TypeError),
        (5, TypeError),
        (["--version", 5], TypeError),
        (["--version", b"-V"], TypeError),
        (["--version", pathlib.Path("x")], TypeError),
        (["--version", "\ud800"], UnicodeEncodeError),
        (["--version", "shots\0"], ValueError),
    ],
    ids=["str", "str subclass", "bytes", "generator", "dict", "None", "int", "int item", "bytes item", "path item", "lone surrogate", "null byte"],
)
def test_argv_refused_before_the_command_runs(capfd, argv, exc):
    with pytest.raises(exc):
        _core.cli_main(argv)
    assert capfd.readouterr() == ("", "")


def test_argv_binding():
    with pytest.raises(TypeError, match=r"cli_main\(\) missing required argument 'argv'"):
        _core.cli_main()
    with pytest.raises(TypeError, match=r"at most 1 argument"):
        _core.cli_main([], [])
    assert _core.cli_main(argv=["--version"]) == 0


def test_str_subclass_items_are_arguments(capfd):
    assert run(capfd, [Text("--version")]) == (0, "tessaplane 2.0.0\n", "")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--bogus"], "unrecognised option '--bogus'"),
        (["--levels"], "--levels expects a value"),
        (["--levels", "x"], "--levels expects a number, got 'x'"),
        (["{missing}"], "'{missing}' is not a directory."),
    ],
    ids=["unknown option", "missing value", "bad number", "missing folder"],
)
def test_argument_errors_exit_with_one(capfd, tmp_path, argv, message):
    missing = str(tmp_path / "missing")
    argv = [a.format(missing=missing) for a in argv]
    assert run(capfd, argv) == (1, "", f"Error: {message.format(missing=missing)}\n")


UNKNOWN = "the image format could not be determined from the file extension"


@pytest.mark.parametrize(
    "options, message",
    [
        # A run that stops at its slabs and can save none of them: what the
        # save of its first slab says.
        (["--slab", "2", "1", "--only-slab", "--slab-format", "bmp"], "could not write image '{shelf}/slab_1_001.bmp'"),
        (["--slab", "2", "1", "--only-slab", "--slab-format", "..."], "could not write image '{shelf}/slab_1_001.'"),
        (["--cull", "nan"], "--cull expects a number other than NaN, got 'nan'"),
        (["--min-shift", "nan"], "--min-shift expects a number other than NaN, got 'nan'"),
        (["--min-shift", "-NaN"], "--min-shift expects a number other than NaN, got '-NaN'"),
    ],
    ids=["only-slab bmp", "only-slab empty extension", "cull nan", "min-shift nan", "min-shift -NaN"],
)
def test_values_no_run_can_use_are_refused_before_it(capfd, tmp_path, frames, options, message):
    folder = write_frames(tmp_path / "scene", frames)
    before = sorted(os.listdir(folder))
    if message.startswith("could not write image"):
        message = message.format(shelf=folder / "tessaplane_slabs") + ": " + UNKNOWN
    assert run(capfd, [str(folder), *options]) == (1, "", f"Error: {message}\n")
    assert sorted(os.listdir(folder)) == before


# The slab format matters only where a slab is saved, and there the save
# judges it: any extension it writes is taken (jfif is written as JPEG), and
# beside a result a slab it cannot write is a warning.
@pytest.mark.parametrize(
    "options, written, warned",
    [
        (["--slab-format", "xyz"], [], []),
        (["--only-slab", "--slab-format", "xyz"], [], []),
        (["--slab", "2", "1", "--slab-format", "xyz"], [], []),
        (["--slab", "2", "1", "--output-steps", "--slab-format", "xyz"], [], ["slab_1_001.xyz", "slab_1_002.xyz"]),
        (["--slab", "2", "1", "--output-steps", "--slab-format", "..."], [], ["slab_1_001.", "slab_1_002."]),
        (["--slab", "2", "1", "--output-steps", "--slab-format", "jfif"], ["slab_1_001.jfif", "slab_1_002.jfif"], []),
        (["--slab", "2", "1", "--only-slab", "--slab-format", ".JFIF"], ["slab_1_001.JFIF", "slab_1_002.JFIF"], []),
    ],
    ids=[
        "no slab", "only-slab without slabs", "slabs not saved", "unwritable beside the result",
        "empty extension beside the result", "jfif", "jfif only",
    ],
)
def test_the_slab_format_is_judged_where_slabs_are_saved(capfd, tmp_path, frames, options, written, warned):
    folder = write_frames(tmp_path / "scene", frames)
    result = tmp_path / "result.png"
    shelf = tmp_path / "tessaplane_slabs"
    status, out, err = run(capfd, [str(folder), "--no-align", "--workers", "1", "--output", str(result), *options])
    assert status == 0
    assert err == "".join(f"Warning: could not write image '{shelf / name}': {UNKNOWN}\n" for name in warned)
    # The run makes what run_py makes with the same settings.
    delivered = []
    slab = (2, 1) if "--slab" in options else None
    config = run_config(frames, workers=1, slab=slab, only_slab="--only-slab" in options)
    image, _ = _core.run_py(config, on_slab=lambda name, image: delivered.append(image))
    if image is None:
        assert not result.exists()
        assert f"\nSlabs saved to: {shelf}\n" in out
    else:
        np.testing.assert_array_equal(_core.read_image(str(result)), image)
        assert f"\nSaved: {result} (" in out
    # Each slab file holds its slab as the save writes it in that format.
    assert (sorted(os.listdir(shelf)) if shelf.exists() else []) == written
    for name, slab in zip(written, delivered):
        expected = tmp_path / ("expected." + name.split(".")[-1])
        _core.write_image(slab, str(expected))
        assert (shelf / name).read_bytes() == expected.read_bytes()
        assert expected.read_bytes()[:3] == b"\xff\xd8\xff"


def test_help_states_the_sharpness_range_the_command_takes(capfd, tmp_path, frames):
    usage = run(capfd, ["--help"])[1]
    (line,) = [line for line in usage.splitlines() if "--sharpness" in line]
    bound = line.split(" from 0 to ")[1].split(" ")[0]
    folder = write_frames(tmp_path / "scene", frames)
    status, _, err = run(capfd, [str(folder), "--no-align", "--sharpness", bound, "--output", str(tmp_path / "o.png")])
    assert (status, err) == (0, "")
    above = str(np.nextafter(np.float32(bound), np.float32(100)))
    assert run(capfd, [str(folder), "--sharpness", above]) == (
        1, "", f"Error: --sharpness expects a number from 0 to {bound}, got '{above}'\n"
    )


# ---- runs ----------------------------------------------------------------------------------------


def test_folder_run_writes_stacked_jpg(capfd, tmp_path, stack):
    truth, frames = stack
    folder = write_frames(tmp_path / "scene", frames)
    status, out, err = run(capfd, [str(folder)])
    assert status == 0 and err == ""
    result = folder / "stacked.jpg"
    image = _core.read_image(str(result))
    assert image.shape == (HEIGHT, WIDTH, 3) and image.dtype == np.uint8
    # Each frame's sharp band kept: far closer to the scene than any frame,
    # JPEG's loss included.
    assert fused_error(image, truth) < 0.25 * min(fused_error(f, truth) for f in frames)
    lines = out.splitlines()
    assert lines[0] == "    0.0%  Loading images..."
    assert "  100.0%  Complete" in lines
    assert any(line.startswith(f"Saved: {result} (") for line in lines)
    assert lines[-1].startswith("Done (")


def test_folder_run_matches_run_py(capfd, tmp_path, frames):
    folder = write_frames(tmp_path / "scene", frames)
    output = tmp_path / "out" / "fused.png"
    output.parent.mkdir()
    # One worker: every path adds the frames' sums in the same order.
    argv = [str(folder), "--no-align", "--sharpness", "2", "--workers", "1", "--output", str(output)]
    status, _, err = run(capfd, argv)
    assert status == 0 and err == ""
    expected, _ = _core.run_py(run_config(str(folder), sharpness=2.0, workers=1))
    np.testing.assert_array_equal(_core.read_image(str(output)), expected)
    # And both are the frames fused with that sharpness (and the two levels
    # that 48x64 frames make), which another sharpness would not give.
    fused = _core.stack_images_py(frames, identity_warps(3), 2, 2.0, workers=1)
    assert not np.array_equal(fused, _core.stack_images_py(frames, identity_warps(3), 2, 4.0, workers=1))
    np.testing.assert_array_equal(expected, fused)


def test_folder_and_output_whose_names_are_not_utf8(capfd, tmp_path, frames):
    # As sys.argv gives them: surrogate escapes for the bytes that are not UTF-8.
    folder = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(folder)
    for i, f in enumerate(frames):
        _core.write_image(f, os.fsdecode(folder + b"/frame_%02d.png" % (i + 1)))
    expected, _ = _core.run_py(run_config(os.fsdecode(folder)))
    output = folder + b"/r\xe9sultat.png"
    status, out, err = run(capfd, [os.fsdecode(folder), "--no-align", "--output", os.fsdecode(output)])
    assert status == 0 and err == ""
    np.testing.assert_array_equal(_core.read_image(os.fsdecode(output)), expected)
    assert f"\nSaved: {tmp_path}/caf\ufffd/r\ufffdsultat.png (" in out
    status, out, err = run(capfd, [os.fsdecode(folder), "--no-align", "--output", os.fsdecode(folder + b"/r.xyz")])
    assert status == 1 and out == ""
    assert err == (
        f"Error: could not write image '{tmp_path}/caf\ufffd/r.xyz': "
        "the image format could not be determined from the file extension\n"
    )


def test_backslashes_in_names_are_shown_as_they_are(capfd, tmp_path, frames):
    folder = write_frames(tmp_path / "back\\slash", frames)
    status, out, err = run(capfd, [str(folder), "--no-align", "--slab", "2", "1", "--output-steps"])
    assert status == 0 and err == ""
    assert f"\n    Saved: {tmp_path}/back\\slash/tessaplane_slabs/slab_1_001.tiff (" in out
    assert f"\nSaved: {tmp_path}/back\\slash/stacked.jpg (" in out
    # In messages too, while a line break beside a backslash is still escaped.
    for name, shown in [("no\\such", "no\\such"), ("no\\\nsuch", "no\\\\nsuch")]:
        assert run(capfd, [str(tmp_path / name)]) == (1, "", f"Error: '{tmp_path}/{shown}' is not a directory.\n")


def test_failed_run_exits_with_one(capfd, tmp_path, frames):
    folder = write_frames(tmp_path / "single", frames[:1])
    status, _, err = run(capfd, [str(folder)])
    assert status == 1
    assert err == f"Error: Need at least 2 images in '{folder}', found 1.\n"
    assert not (folder / "stacked.jpg").exists()


def test_a_failed_save_leaves_the_earlier_result_whole(capfd, tmp_path, frames):
    folder = write_frames(tmp_path / "scene", frames)
    output = tmp_path / "out" / "fused.tif"
    output.parent.mkdir()
    argv = [str(folder), "--no-align", "--output", str(output)]
    assert run(capfd, argv)[0] == 0
    earlier = output.read_bytes()
    assert len(earlier) > 1024

    # The command again, in a process whose files cannot grow past 1 KiB; the
    # signal that would end it there is ignored, so the write fails instead.
    command = (
        "import resource, signal\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))\n"
        "import runpy\n"
        "runpy.run_module('tessaplane', run_name='__main__', alter_sys=True)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", command, *argv, "--sharpness", "2"], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 1
    assert done.stderr == f"Error: could not write image '{output}': File too large (os error 27)\n"
    assert output.read_bytes() == earlier
    assert os.listdir(output.parent) == ["fused.tif"]


def test_batch_over_two_sets(capfd, tmp_path):
    batch = tmp_path / "batch"
    sets = {"set_a": make_stack(3, seed=1)[1], "set_b": make_stack(2, seed=2)[1]}
    for name, frames in sets.items():
        write_frames(batch / name, frames)
    status, out, err = run(capfd, ["--batch", str(batch), "--no-align"])
    assert status == 0 and err == ""
    assert "\n[1/2] set_a\n" in out and "\n[2/2] set_b\n" in out
    assert out.index("[1/2] set_a") < out.index("[2/2] set_b")
    assert f"\nStacked 2 of 2 sets into {batch}\n" in out
    for name in sets:
        # Named after the set, in the format its frames have.
        expected, _ = _core.run_py(run_config(str(batch / name)))
        np.testing.assert_array_equal(_core.read_image(str(batch / f"{name}.png")), expected)


def test_batch_goes_on_after_a_failed_set(capfd, tmp_path):
    batch = tmp_path / "batch"
    write_frames(batch / "a_single", make_stack(1)[1])
    write_frames(batch / "b_pair", make_stack(2)[1])
    status, out, err = run(capfd, ["--batch", str(batch), "--no-align"])
    assert status == 1
    assert err == (
        f"Error in a_single: Need at least 2 images in '{batch / 'a_single'}', found 1.\n"
        "Error: 1 set(s) failed\n"
    )
    assert "Stacked 1 of 2 sets into" in out and "Failed: a_single\n" in out
    assert not (batch / "a_single.png").exists()
    expected, _ = _core.run_py(run_config(str(batch / "b_pair")))
    np.testing.assert_array_equal(_core.read_image(str(batch / "b_pair.png")), expected)
