"""The module's exceptions survive pickling, so that process pools hand them
back to the parent as themselves."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import pickle
import threading

import pytest
from conftest import identity_warps, make_stack

import tessaplane

# Generous, only against a hang.
TIMEOUT = 300


class Stop(tessaplane.Interrupted):
    """A caller's own subclass, pickled by its own name."""


def foreign_thread_error() -> BaseException:
    """The internal-error exception, from a stacker used on a thread that did
    not make it."""
    stacker = tessaplane.StreamingFocusStacker((8, 8))
    caught = []

    def use():
        try:
            len(stacker)
        except BaseException as e:  # noqa: BLE001 - the internal error is not an Exception
            caught.append(e)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    (error,) = caught
    assert type(error).__name__ == "InternalError" and not isinstance(error, Exception)
    return error


def interrupted_fusion():
    _, frames = make_stack()
    return tessaplane.stack_images_py(frames, identity_warps(len(frames)), 2, 4.0, interrupt=lambda: True)


def raise_foreign_thread_error():
    raise foreign_thread_error()


def with_note_and_attribute(exc):
    exc.add_note("while stacking set 3")
    exc.frame = 7
    return exc


@pytest.mark.parametrize(
    "make",
    [
        lambda: tessaplane.Interrupted("Interrupted"),
        lambda: tessaplane.Interrupted(),
        lambda: with_note_and_attribute(tessaplane.Interrupted("a", 2)),
        foreign_thread_error,
        lambda: with_note_and_attribute(foreign_thread_error()),
        lambda: Stop("Interrupted"),
    ],
    ids=["as raised", "no args", "notes and attributes", "internal error", "internal error with notes", "subclass"],
)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip(make, protocol):
    original = make()
    copy = pickle.loads(pickle.dumps(original, protocol))
    assert type(copy) is type(original)
    assert copy.args == original.args
    assert vars(copy) == vars(original)


def test_a_pool_worker_hands_interrupted_back():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        with pytest.raises(tessaplane.Interrupted) as info:
            pool.apply_async(interrupted_fusion).get(TIMEOUT)
    assert type(info.value) is tessaplane.Interrupted
    assert info.value.args == ("Interrupted",)


@pytest.mark.parametrize(
    "worker, expected",
    [(interrupted_fusion, lambda: tessaplane.Interrupted("Interrupted")), (raise_foreign_thread_error, foreign_thread_error)],
    ids=["interrupted", "internal error"],
)
def test_an_executor_worker_hands_the_exception_back(worker, expected):
    # Unlike a Pool, an executor also sends back what derives only from
    # BaseException.
    expected = expected()
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        with pytest.raises(BaseException) as info:
            executor.submit(worker).result(TIMEOUT)
    assert type(info.value) is type(expected)
    assert info.value.args == expected.args
