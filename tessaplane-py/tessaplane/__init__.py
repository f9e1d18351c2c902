"""Focus stacking: fuse photographs of one scene taken at different focus
distances into one image that is sharp everywhere.

Three ways to use it:

- The whole pipeline in one call: ``run_py(config)`` loads the frames (a
  folder, a list of files, or arrays), optionally drops unfocused ones,
  aligns them, computes the canvas and fuses them. Every key of the settings
  mapping is required; returns (image, None), or (None, slab images).
- Stage by stage: ``cull_scores``, ``align_images_py``, ``compute_canvas_py``,
  ``stack_images_py`` and ``slab_images_py`` run one stage each, with
  ``list_image_files``, ``probe_size``, ``read_image`` and ``write_image`` for
  files, and the pyramid and region primitives ``compute_levels``,
  ``reduce``, ``expand``, ``region_energy``, ``region_deviation`` and
  ``region_entropy``.
- Frame by frame: ``StreamingFocusStacker(reference_size)`` takes frames one
  at a time with ``add_image`` (returning a running preview when
  ``preview_scale`` is set) and fuses them with ``finish``.

``cli_main(argv)`` runs the ``tessaplane`` command (also ``python -m
tessaplane``); ``IMAGE_EXTENSIONS`` lists the file types read.

Units and types: images are numpy arrays of shape (rows, cols, 3), RGB,
uint8 or uint16 (16-bit PNG and TIFF stay 16-bit; a fusion takes the depth of
its first frame). Planes are 2-D float32 arrays. Warps are (2, 3) float32
arrays mapping a frame's pixel coordinates to the reference frame's. Sizes
are (width, height) in pixels; shapes, such as ``expand``'s target, are
(rows, cols). Arrays are copied in both directions.

Callbacks: ``progress(fraction, stage, message)``, ``interrupt()`` (a true
result stops the call with ``Interrupted``) and ``on_slab(name, image)``. The
long calls (``run_py``, the stage functions, ``add_image``, ``finish``,
``cli_main``) and the file work of ``read_image`` and ``write_image`` release
the interpreter lock; callbacks run on the calling thread. An exception raised
by a callback is raised by the call once the engine has returned. Ctrl-C
during a long call on the main thread ends it at the engine's next check with
KeyboardInterrupt.

A program may exit while calls run on its other threads: the program's exit
handlers (``atexit``) use the engine as usual, on any thread; once they have
all run, each call still running on another thread ends at the engine's next
check and its thread waits, silent, for the process to end, so that the
program ends with its own status.

Errors: TypeError for an argument of the wrong kind, ValueError for a bad
value or an engine error, OverflowError for an int out of range, and
``Interrupted``. ``Interrupted`` pickles, so process pools hand it back.

Each function, parameter, default, result and error is documented in the
type stubs (``tessaplane/_core.pyi``), which editors and type checkers read;
the README has a complete example of each way of use.
"""

from __future__ import annotations

import _thread
import atexit
import copyreg
import importlib
import sys
import types

# Loading the engine loads OpenCV and what it links, a BLAS among them, whose
# thread pool may start as it loads; the command sizes that pool first (see
# __main__). So the package itself loads nothing: the engine loads on first
# use of one of its names, or when anything imports tessaplane._core.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from . import _core as _core
    from ._core import (
        IMAGE_EXTENSIONS as IMAGE_EXTENSIONS,
        Interrupted as Interrupted,
        StreamingFocusStacker as StreamingFocusStacker,
        __version__ as __version__,
        align_images_py as align_images_py,
        cli_main as cli_main,
        compute_canvas_py as compute_canvas_py,
        compute_levels as compute_levels,
        cull_scores as cull_scores,
        expand as expand,
        list_image_files as list_image_files,
        probe_size as probe_size,
        read_image as read_image,
        reduce as reduce,
        region_deviation as region_deviation,
        region_energy as region_energy,
        region_entropy as region_entropy,
        run_py as run_py,
        slab_images_py as slab_images_py,
        stack_images_py as stack_images_py,
        write_image as write_image,
    )

__all__ = [
    "IMAGE_EXTENSIONS",
    "Interrupted",
    "StreamingFocusStacker",
    "align_images_py",
    "cli_main",
    "compute_canvas_py",
    "compute_levels",
    "cull_scores",
    "expand",
    "list_image_files",
    "probe_size",
    "read_image",
    "reduce",
    "region_deviation",
    "region_energy",
    "region_entropy",
    "run_py",
    "slab_images_py",
    "stack_images_py",
    "write_image",
]

_ENGINE_NAMES = frozenset([*__all__, "__version__"])

if not TYPE_CHECKING:  # type checkers see the names above, and no others

    def __getattr__(name: str) -> object:
        if name != "_core" and name not in _ENGINE_NAMES:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        # Not `from . import _core`, which first asks this function for
        # "_core" itself.
        core = importlib.import_module(f"{__name__}._core")
        return core if name == "_core" else getattr(core, name)


def __dir__() -> list[str]:
    return sorted(_ENGINE_NAMES.union(globals()))


# At the interpreter's exit, once the program's exit handlers have all run
# (with the engine at their service, on any thread), the engine stops its
# calls on the other threads and waits for them, so that the process never
# ends under running engine work. The interpreter lets go of the exit
# handlers' registrations once it has run them all, just before it
# finalises; the object registered below with a handler that does nothing
# goes then, and its finaliser starts the engine's part. That part is set up
# here, as the package is imported, and not as the engine loads: that may be
# on any thread, also while the interpreter exits, when a registration made
# then may come too late. The finaliser marks the exit in
# _exit_began with the exiting thread. The engine, as it loads, sets
# _stop_engine_calls and then reads the mark, holding the interpreter lock
# throughout; the finaliser sets the mark and then reads the function: one of
# the two at least sees the other.
_exit_began: int | None = None
_stop_engine_calls: Callable[[int], None] | None = None


class _ExitHandlersRun:
    def __del__(self) -> None:
        global _exit_began
        _exit_began = _thread.get_ident()
        stop = _stop_engine_calls
        if stop is not None:
            stop(_exit_began)


def _keep(_: _ExitHandlersRun) -> None:
    pass


atexit.register(_keep, _ExitHandlersRun())


# The module's exception classes are named "_core.<name>", and no module
# "_core" can be imported, so pickle cannot find them by name: an exception
# raised in a process pool's worker would come back as a pickling error. They
# are pickled instead as a call of the function below, which this package
# provides under an importable name.
def _exception_types(core: types.ModuleType) -> dict[str, type[BaseException]]:
    found: dict[str, type[BaseException]] = {"Interrupted": core.Interrupted}
    # The internal-error class is not a module attribute. It is made when the
    # module is set up and derives directly from BaseException. A worker of
    # concurrent.futures sends it back like any other exception, and its text
    # names the broken step, which is worth keeping in a bug report.
    for cls in BaseException.__subclasses__():
        if cls.__module__ == "_core" and cls.__name__ == "InternalError":
            found["InternalError"] = cls
    return found


def _rebuild_exception(name: str, args: tuple[object, ...]) -> BaseException:
    from . import _core

    return _exception_types(_core)[name](*args)


def _reduce_exception(
    exc: BaseException,
) -> tuple[Callable[..., BaseException], tuple[Any, ...], Any]:
    # What the default reduction gives, (class, args, instance dict), with the
    # class replaced by its name. The dict carries notes and attributes set on
    # the instance.
    return (_rebuild_exception, (type(exc).__name__, exc.args), exc.__dict__ or None)


def _engine_loaded(core: types.ModuleType) -> None:
    # The names go into the package, so that later uses skip __getattr__.
    globals().update({name: getattr(core, name) for name in _ENGINE_NAMES})
    for cls in _exception_types(core).values():
        copyreg.pickle(cls, _reduce_exception)


class _Package(types.ModuleType):
    """This package's module type. Every import of tessaplane._core, by
    whatever statement, ends by setting it as an attribute here, which is the
    one place that sees each of them."""

    def __setattr__(self, name: str, value: object) -> None:
        # Before the attribute is set: another thread that sees it set finds
        # the names in place.
        if name == "_core" and isinstance(value, types.ModuleType):
            _engine_loaded(value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
