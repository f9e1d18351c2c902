"""A machine that lacks libraries the build needs is told which packages to
install: the configuration stops naming every missing one, and only those.
GoogleTest is one only when the tests are built, which `pip install .` does
not do.

The libraries are hidden from a configuration of the sources in a scratch
build folder, never removed: an empty folder as the root of every header,
library and package search (as a toolchain for a bare system would give), an
empty pkg-config search path, or CMake's switch that skips one package."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Far above what a configuration takes; only there so that a hang fails the
# test instead of blocking the suite.
HANG_GUARD = 300

# What the configuration names, and the package it says to install.
DEPENDENCIES = [
    ("oneTBB", "libtbb-dev"),
    ("mimalloc", "libmimalloc-dev"),
    ("libjpeg-turbo", "libjpeg-dev"),
    ("libpng", "libpng-dev"),
    ("libtiff", "libtiff-dev"),
    ("libwebp", "libwebp-dev"),
    ("OpenCV core", "libopencv-core-dev"),
    ("OpenCV imgproc", "libopencv-imgproc-dev"),
    ("GoogleTest, for the tests, which -DTESSAPLANE_TESTS=OFF leaves out", "libgtest-dev"),
]

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")


def run_cmake(
    tmp_path: Path, *options: str, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess:
    """Configures the sources in a build folder under tmp_path."""
    return subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DTESSAPLANE_BENCH=OFF", *options],
        capture_output=True,
        text=True,
        env=env,
        timeout=HANG_GUARD,
    )


def missing(done: subprocess.CompletedProcess) -> tuple[str, list[str]]:
    """A failed configuration's text, its line breaks and CMake's wrapping
    made single spaces, and the packages of its install line."""
    assert done.returncode != 0, done.stdout
    text = " ".join(done.stderr.split())
    install = re.search(r"Install them with: sudo apt install (.*?) Installed under another prefix", text)
    assert install, done.stderr
    return text, install.group(1).split()


def configure(tmp_path: Path, *options: str) -> tuple[str, list[str]]:
    """Configures the sources with pkg-config finding nothing; see missing()."""
    empty = tmp_path / "empty"
    empty.mkdir()
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(empty), PKG_CONFIG_PATH="")
    return missing(run_cmake(tmp_path, *options, env=env))


def pip_install_options() -> list[str]:
    """The settings `pip install .` configures with (pyproject.toml's)."""
    with open(ROOT / "pyproject.toml", "rb") as f:
        defines = tomllib.load(f)["tool"]["scikit-build"]["cmake"]["define"]
    return [f"-D{name}={value}" for name, value in defines.items()]


def test_a_bare_system_hears_of_every_dependency(tmp_path):
    empty_root = tmp_path / "root"
    empty_root.mkdir()
    text, install = configure(
        tmp_path,
        f"-DCMAKE_FIND_ROOT_PATH={empty_root}",
        "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
        "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
        "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
    )
    assert "Missing build dependencies (the Debian and Ubuntu package in brackets):" in text
    for what, package in DEPENDENCIES:
        assert f" {what} ({package})" in text
    assert install == [package for _, package in DEPENDENCIES]


def test_only_what_is_missing_is_named(tmp_path):
    text, install = configure(tmp_path, "-DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON")
    assert install == ["libtbb-dev", "libwebp-dev"]
    assert " oneTBB (libtbb-dev) libwebp (libwebp-dev) Install them with:" in text


def test_only_the_tests_need_googletest(tmp_path):
    """`pip install .` leaves the tests out, and goes ahead without
    GoogleTest; with the tests on, GoogleTest alone is missing."""
    hidden = [
        *pip_install_options(),
        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    assert "-DTESSAPLANE_TESTS=OFF" in hidden
    done = run_cmake(tmp_path / "off", *hidden)
    assert done.returncode == 0, done.stderr
    _, install = missing(run_cmake(tmp_path / "on", *hidden, "-DTESSAPLANE_TESTS=ON"))
    assert install == ["libgtest-dev"]
