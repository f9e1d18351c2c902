"""The callback bridge: progress, interrupt and on_slab callables, the order in
which their exceptions, the engine's errors and results reach the caller,
`Interrupted`, and the internal-error exception."""

from __future__ import annotations

import threading

import numpy as np
import pytest
from conftest import identity_warps, make_stack, run_config

from tessaplane import _core


class CallbackError(Exception):
    pass


class Recorder:
    """A callable that records its calls and raises on the n-th one (from 1)."""

    def __init__(self, result=None, raise_on=None, exc=None):
        self.calls = []
        self.result = result
        self.raise_on = raise_on
        self.exc = exc if exc is not None else CallbackError("from a callback")

    def __call__(self, *args):
        self.calls.append(args)
        if self.raise_on is not None and len(self.calls) >= self.raise_on:
            raise self.exc
        return self.result


def slab_config(frames, **overrides):
    return run_config(frames, slab=(2, 0), only_slab=True, **overrides)


# ---- outcome order ------------------------------------------------------------------------


def test_progress_raising_without_interrupt_skips_later_reports(frames):
    progress = Recorder(raise_on=1)
    with pytest.raises(CallbackError) as info:
        _core.run_py(run_config(frames), progress=progress)
    assert info.value is progress.exc  # the very object the callback raised
    assert len(progress.calls) == 1


def test_progress_raising_turns_the_next_poll_into_a_stop(frames):
    progress = Recorder(raise_on=2)
    interrupt = Recorder(result=False)
    with pytest.raises(CallbackError):
        _core.run_py(run_config(frames), progress=progress, interrupt=interrupt)
    assert len(progress.calls) == 2
    # Polls after the failure answer "stop" without asking the callable.
    assert interrupt.calls == []


def test_interrupt_true_raises_interrupted(frames):
    interrupt = Recorder(result=True)
    try:
        _core.run_py(run_config(frames), interrupt=interrupt)
    except Exception as e:  # noqa: BLE001 - Interrupted is an ordinary Exception
        caught = e
    assert type(caught) is _core.Interrupted
    assert caught.args == ("Interrupted",)
    assert len(interrupt.calls) == 1


def test_interrupt_raising_replaces_interrupted(frames):
    interrupt = Recorder(raise_on=1)
    with pytest.raises(CallbackError):
        _core.run_py(run_config(frames), interrupt=interrupt)
    assert len(interrupt.calls) == 1


def test_interrupt_truth_test_raising_is_ignored(stack):
    class Undecided:
        def __bool__(self):
            raise CallbackError("no truth value")

    truth, frames = stack
    interrupt = Recorder(result=Undecided())
    image, slabs = _core.run_py(run_config(frames, workers=1), interrupt=interrupt)
    assert slabs is None and image.shape == truth.shape
    assert len(interrupt.calls) >= 1
    np.testing.assert_array_equal(image, _core.run_py(run_config(frames, workers=1))[0])


def test_on_slab_raising_skips_later_slabs():
    _, frames = make_stack(4)
    on_slab = Recorder(raise_on=1)
    with pytest.raises(CallbackError):
        _core.run_py(slab_config(frames), on_slab=on_slab)
    assert len(on_slab.calls) == 1


def test_on_slab_receives_name_and_array():
    truth, frames = make_stack(4)
    on_slab = Recorder()
    image, slabs = _core.run_py(slab_config(frames), on_slab=on_slab)
    assert image is None and len(slabs) == 2
    assert [type(name) for name, _ in on_slab.calls] == [str, str]
    for (_, array), slab in zip(on_slab.calls, slabs):
        np.testing.assert_array_equal(array, slab)
        assert array.dtype == np.uint8 and array.shape == truth.shape


def test_non_callable_progress_is_a_type_error_at_the_end(frames):
    with pytest.raises(TypeError):
        _core.run_py(run_config(frames), progress=5)


def test_callback_exception_wins_over_the_engine_error(frames):
    config = run_config(frames, reference=5)
    with pytest.raises(ValueError) as info:
        _core.run_py(config)
    assert str(info.value) == "reference 5 is out of range (0\u20132)."
    with pytest.raises(CallbackError):
        _core.run_py(config, progress=Recorder(raise_on=1))


def test_callback_exception_wins_over_interrupted(frames):
    # progress fails on its second call; interrupt would stop the run anyway.
    with pytest.raises(CallbackError):
        _core.run_py(run_config(frames), progress=Recorder(raise_on=2), interrupt=Recorder(result=True))


def test_none_means_no_callback(stack):
    truth, frames = stack
    image, slabs = _core.run_py(run_config(frames, workers=1), progress=None, interrupt=None, on_slab=None)
    assert image.shape == truth.shape and slabs is None
    np.testing.assert_array_equal(image, _core.stack_images_py(frames, identity_warps(3), 2, 4.0, workers=1))


# ---- what the callables receive -------------------------------------------------------------


def test_progress_arguments(frames):
    progress = Recorder()
    _core.run_py(run_config(frames), progress=progress)
    assert progress.calls[0] == (0.0, "loading", "Loading images...")
    assert progress.calls[-1] == (1.0, "complete", "Complete")
    for fraction, stage, message in progress.calls:
        assert type(fraction) is float and type(stage) is str and type(message) is str
    stages = {stage for _, stage, _ in progress.calls}
    assert stages <= {"loading", "culling", "aligning", "stacking", "slabbing", "complete"}


def test_stage_functions_report_their_own_fractions(frames):
    progress = Recorder()
    _core.stack_images_py(frames, identity_warps(3), 2, 4.0, progress=progress)
    assert progress.calls
    assert {stage for _, stage, _ in progress.calls} == {"stacking"}
    assert all(0.0 <= f <= 1.0 for f, _, _ in progress.calls)


def test_callbacks_run_on_the_calling_thread(frames):
    threads = set()
    progress = lambda *a: threads.add(threading.get_ident())  # noqa: E731
    interrupt = lambda: threads.add(threading.get_ident())  # noqa: E731
    _core.run_py(run_config(frames, no_align=False, cull=0.0), progress=progress, interrupt=interrupt)
    assert threads == {threading.get_ident()}


def test_concurrent_calls_from_threads():
    stacks = [make_stack(3, seed=s) for s in (1, 2, 3, 4)]
    expected = [_core.stack_images_py(f, identity_warps(3), 2, 4.0) for _, f in stacks]
    results = [None] * len(stacks)
    reports = [0] * len(stacks)

    def work(i):
        def progress(*_):
            reports[i] += 1

        results[i] = _core.stack_images_py(stacks[i][1], identity_warps(3), 2, 4.0, progress=progress)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(stacks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want, n in zip(results, expected, reports):
        np.testing.assert_array_equal(got, want)
        assert n > 0


# ---- interrupting each long function -------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda f, i: _core.cull_scores(f, (64, 48), interrupt=i),
        lambda f, i: _core.align_images_py(f, (64, 48), interrupt=i),
        lambda f, i: _core.stack_images_py(f, identity_warps(len(f)), 2, 4.0, interrupt=i),
        lambda f, i: _core.slab_images_py(f, identity_warps(len(f)), 2, 0, 2, 4.0, (64, 48), interrupt=i),
        lambda f, i: _core.run_py(run_config(f), interrupt=i),
    ],
    ids=["cull_scores", "align_images_py", "stack_images_py", "slab_images_py", "run_py"],
)
@pytest.mark.parametrize("answer", ["true", "raise"])
def test_interrupt_in_every_long_function(frames, call, answer):
    interrupt = Recorder(result=True) if answer == "true" else Recorder(raise_on=1)
    expected = _core.Interrupted if answer == "true" else CallbackError
    with pytest.raises(expected) as info:
        call(frames, interrupt)
    if answer == "true":
        assert str(info.value) == "Interrupted"
    assert len(interrupt.calls) == 1


def test_interrupted_slabs_return_nothing():
    _, frames = make_stack(6)
    on_slab = Recorder()
    # Asked to stop once a slab was handed out: the poll that follows it ends
    # the call (polls made while the engine waits for its pool come where
    # timing puts them, so a count of polls would not tell where it stops).
    with pytest.raises(_core.Interrupted):
        _core.slab_images_py(
            frames, identity_warps(6), 2, 0, 2, 4.0, (64, 48), only_slab=True,
            on_slab=on_slab, interrupt=lambda: len(on_slab.calls) > 0,
        )
    assert len(on_slab.calls) >= 1


# ---- exception types -----------------------------------------------------------------------------


def test_interrupted_type():
    exc = _core.Interrupted
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "_core" and exc.__name__ == "Interrupted"
    assert exc.__doc__ == "Raised when an interrupt callback signals that the run should stop."


def test_internal_error_escapes_except_exception():
    # A caller's values never reach the engine's own invariants (they are
    # refused as ValueError); using a streaming stacker from a thread other
    # than its creator's is the programming error left to a caller.
    stacker = _core.StreamingFocusStacker((8, 8))
    caught = {}

    def other_thread():
        try:
            try:
                len(stacker)
            except Exception:  # noqa: BLE001
                caught["exception"] = True
        except BaseException as e:  # noqa: BLE001 - the internal error is not an Exception
            caught["error"] = e

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert "exception" not in caught, "the internal error was caught as an Exception"
    error = caught.pop("error")
    # Its traceback holds the stacker in a cycle that the collector might
    # release on another thread.
    error.__traceback__ = None
    exc_type = type(error)
    assert exc_type.__bases__ == (BaseException,)
    assert exc_type.__name__ == "InternalError" and exc_type.__module__ == "_core"
    assert exc_type.__doc__
    assert str(error)  # names what went wrong
    assert not any(v is exc_type for v in vars(_core).values())
