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
the interpreter lock; callbacks run on the calling thread. An exception raised by a callback is raised by the call once the
engine has returned.

Errors: TypeError for an argument of the wrong kind, ValueError for a bad
value or an engine error, OverflowError for an int out of range, and
``Interrupted``. ``Interrupted`` pickles, so process pools hand it back.

Each function, parameter, default, result and error is documented in the
type stubs (``tessaplane/_core.pyi``), which editors and type checkers read;
the README has a complete example of each way of use.
"""

import copyreg
from collections.abc import Callable
from typing import Any

from . import _core
from ._core import (
    IMAGE_EXTENSIONS,
    Interrupted,
    StreamingFocusStacker,
    align_images_py,
    cli_main,
    compute_canvas_py,
    compute_levels,
    cull_scores,
    expand,
    list_image_files,
    probe_size,
    read_image,
    reduce,
    region_deviation,
    region_energy,
    region_entropy,
    run_py,
    slab_images_py,
    stack_images_py,
    write_image,
)

__version__ = _core.__version__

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


# The module's exception classes are named "_core.<name>", and no module
# "_core" can be imported, so pickle cannot find them by name: an exception
# raised in a process pool's worker would come back as a pickling error. They
# are pickled instead as a call of the function below, which this package
# provides under an importable name.
def _exception_types() -> dict[str, type[BaseException]]:
    types: dict[str, type[BaseException]] = {"Interrupted": Interrupted}
    # The internal-error class is not a module attribute. It is made when the
    # module is set up and derives directly from BaseException. A worker of
    # concurrent.futures sends it back like any other exception, and its text
    # names the broken step, which is worth keeping in a bug report.
    for cls in BaseException.__subclasses__():
        if cls.__module__ == "_core" and cls.__name__ == "InternalError":
            types["InternalError"] = cls
    return types


_EXCEPTION_TYPES = _exception_types()


def _rebuild_exception(name: str, args: tuple[object, ...]) -> BaseException:
    return _EXCEPTION_TYPES[name](*args)


def _reduce_exception(
    exc: BaseException,
) -> tuple[Callable[..., BaseException], tuple[Any, ...], Any]:
    # What the default reduction gives, (class, args, instance dict), with the
    # class replaced by its name. The dict carries notes and attributes set on
    # the instance.
    return (_rebuild_exception, (type(exc).__name__, exc.args), exc.__dict__ or None)


for _cls in _EXCEPTION_TYPES.values():
    copyreg.pickle(_cls, _reduce_exception)
del _cls
