"""The engine in processes forked after the parent used it: multiprocessing
forks by default on Linux, and a child must not inherit a pool whose threads
it does not have."""

from __future__ import annotations

import multiprocessing
import os
import threading

import numpy as np
import pytest
from conftest import box_blur, identity_warps

from tessaplane import _core

# Far above what either call takes; only there so that a hang fails the test.
HANG_GUARD = 120


def shifted_pair():
    rng = np.random.default_rng(11)
    scene = rng.integers(0, 256, (96, 128, 3)).astype(np.uint8)
    scene = np.clip(box_blur(scene, 1) + 0.5, 0, 255).astype(np.uint8)
    moved = np.roll(scene, (3, -4), axis=(0, 1))
    return [scene[8:-8, 8:-8], moved[8:-8, 8:-8]]


def align(frames):
    return _core.align_images_py(frames, (112, 80), reference_idx=0, min_shift=0.5)


def fuse(frames):
    return _core.stack_images_py(frames, identity_warps(len(frames)), 0, 4.0)


def fuse_counting_threads(frames):
    image = fuse(frames)
    return image, len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("attached_thread", [False, True], ids=["idle parent", "parent thread kept the engine"])
def test_forked_children_align_and_fuse(attached_thread):
    frames = shifted_pair()
    # The parent uses the engine before it forks.
    expected_warps = align(frames)
    expected_image = fuse(frames)
    np.testing.assert_allclose(expected_warps[1][:, 2], [4.0, -3.0], atol=0.5)

    release = threading.Event()
    other = None
    if attached_thread:
        # A living thread that used the engine keeps the pool's threads from
        # being ended before the fork; the children must still work.
        used = threading.Event()

        def keep():
            fuse(frames)
            used.set()
            release.wait()

        other = threading.Thread(target=keep)
        other.start()
        assert used.wait(HANG_GUARD)
    try:
        with multiprocessing.get_context("fork").Pool(2) as children:
            warps = children.apply_async(align, (frames,))
            image = children.apply_async(fuse_counting_threads, (frames,))
            got_warps = warps.get(HANG_GUARD)
            got_image, child_threads = image.get(HANG_GUARD)
    finally:
        release.set()
        if other is not None:
            other.join()

    for got, expected in zip(got_warps, expected_warps):
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got_image, expected_image)
    if not attached_thread and os.cpu_count() > 1:
        # The child fused with worker threads of its own, not on one thread.
        assert child_threads > 1
    # The parent's own pool still works after the fork.
    np.testing.assert_array_equal(fuse(frames), expected_image)
