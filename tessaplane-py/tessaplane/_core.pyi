"""The focus-stacking engine, as seen from Python.

Images are numpy arrays of shape (rows, cols, 3), RGB, uint8 or uint16.
Planes (pyramid levels, measures) are 2-D float32 arrays. Warps are float32
arrays of shape (2, 3), row-major ``[[a, b, tx], [c, d, ty]]``, mapping a
frame's pixel coordinates to the reference frame's (or to the canvas'). Sizes
are (width, height) in pixels; shapes are (rows, cols). Every array handed in
is copied and every array handed out is new, C-contiguous and writeable.

Plain arguments follow one rule everywhere: a bool is a Python bool or a
numpy bool (an int is refused), an int is anything with ``__index__``, a
float anything with ``__float__`` or ``__index__``, and a size is a tuple (not
a list) of two ints >= 0. A wrong kind of object is a TypeError, an int out of
range (negative where a count is meant) an OverflowError. A value the engine
cannot work with is a ValueError before the engine runs: a size or a frame
without pixels (``compute_canvas_py``, which only computes, takes a side of
0), a size larger than an image can be (an RGB image is at most 715827882
pixels wide and 2147483647 high), a warp holding inf or NaN handed to a
fusion, pyramid levels above 64, a sharpness outside 0 to 6.23 (NaN
included), a cull threshold or a min_shift that is NaN, a window outside its
range. A fusion refuses, before it loads a frame, a canvas
whose single fusion job needs more memory than the process can have (the
machine's memory, or less under an address-space or data-size limit) even at
its least, 40 bytes a canvas pixel at either depth, with a ValueError naming
the canvas and that least need. Should the engine still run out of memory,
the MemoryError says so in its text. A path is a str
(where images are taken, also an object whose ``__fspath__`` returns a str),
made the file name's bytes as ``os.fsencode`` makes them: a name that is not
valid in the file system encoding, as ``os.listdir``, ``os.fsdecode``,
``sys.argv`` and ``list_image_files`` give it (with surrogate escapes), names
the same file. One holding a NUL character is a ValueError "embedded null
byte", and one that cannot be encoded (a lone surrogate that escapes no byte)
a UnicodeEncodeError. Messages show each byte that is not UTF-8 as U+FFFD, and
line breaks and other control characters in a name as ``repr`` does (a
backslash is shown as it is).

numpy is imported by the first call that takes or returns an array (or a
numpy bool), not with the module: the command (``cli_main``),
``list_image_files``, ``probe_size`` and ``compute_levels`` run without it.
When numpy cannot be imported, that call raises ImportError, whose cause is
the import's own error.

A broken internal invariant (a bug, not bad input) ends a call with the
module's internal-error exception, which derives from BaseException so that
``except Exception`` does not swallow it.
"""

from collections.abc import Callable, Iterable, Sequence
from os import PathLike
from typing import (
    Final,
    Literal,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    final,
    overload,
    type_check_only,
)

import numpy as np
from numpy.typing import NDArray

_Image: TypeAlias = NDArray[np.uint8] | NDArray[np.uint16]
_Plane: TypeAlias = NDArray[np.float32]
_Warp: TypeAlias = NDArray[np.float32]
_Path: TypeAlias = str | PathLike[str]
# A folder, or the frames in stack order: file paths and image arrays mixed.
_Images: TypeAlias = _Path | Iterable[_Path | _Image]
_Bool: TypeAlias = bool | np.bool_
_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Size: TypeAlias = tuple[SupportsIndex, SupportsIndex]
_Stage: TypeAlias = Literal["loading", "culling", "aligning", "stacking", "slabbing", "complete"]
# progress(fraction 0..1, stage, message); its result is ignored.
_Progress: TypeAlias = Callable[[float, _Stage, str], object]
# interrupt(): a true result stops the call with Interrupted.
_Interrupt: TypeAlias = Callable[[], object]
# on_slab(slab name such as "slab_1_001", slab image); its result is ignored.
_OnSlab: TypeAlias = Callable[[str, _Image], object]
_RunResult: TypeAlias = tuple[_Image | None, list[_Image] | None]

__version__: Final[str]
IMAGE_EXTENSIONS: Final[tuple[str, ...]]
"""The image file extensions that are read, lower case with the dot:
(".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"). Matching ignores case."""

class Interrupted(Exception):
    """Raised when an interrupt callback signals that the run should stop.

    Its single argument is the text "Interrupted". It pickles (the package
    registers a reduction for it), so a process pool hands it back as itself.
    """

@type_check_only
class RunConfig(TypedDict):
    """The settings of ``run_py``: every key is required, other keys are ignored.

    A type for checkers only: import it under ``typing.TYPE_CHECKING``.

    Keys:
        images: a folder (str or path-like) whose image files are stacked in
            name order, or an iterable of at least two file paths and image
            arrays (uint8/uint16, (rows, cols, 3)) in stack order.
        no_align: skip alignment (every frame is taken as registered).
        keep_size: the result has the first frame's size.
        crop: the result is the area every aligned frame covers (not the union).
        no_fill: uncovered pixels are black instead of mirrored edges.
        reference: index of the frame the others are aligned to; negative
            means the middle of the frames kept after culling.
        cull: None for no culling, else the focus-score threshold below which
            a frame is dropped (at least two frames are always kept); any
            number but NaN: -inf keeps every frame, inf the two best.
        global_align: align every frame directly to the reference instead of
            chaining neighbours.
        no_rotation, no_scale, no_shear, no_translation: constrain the warps.
        full_res: align at full resolution (otherwise at most 1024 pixels on
            the longer side).
        min_shift: pixels, any number but NaN; a warp that moves less than
            this (and is otherwise the identity within 0.001) is replaced by
            the identity, so a negative min_shift replaces none (as 0 does).
        levels: pyramid band levels of the fusion, 0 to 64; 0 chooses them
            from the first frame's size (see ``compute_levels``). More levels
            than the canvas holds (one per halving of its smaller side down to
            1 pixel: 6 for 64 x 48) are lowered to that many, and progress
            says so: "Using 6 pyramid levels, the most a 64x48 image holds."
        sharpness: exponent of the fusion weights, 0 to 6.23 (4.0 is the
            command's default); a larger one would overflow the weights.
        workers: parallel fusion jobs; 0 chooses from the cores and a 4 GiB
            memory budget.
        slab: None, or (size, overlap) to fuse in overlapping slabs of
            ``size`` frames (size >= 2, overlap < size).
        only_slab: with slab, return the slab images instead of fusing them.
        recursive_slab: with slab, slab the slab images again until one
            fusion takes them all.
    """

    images: _Images
    no_align: _Bool
    keep_size: _Bool
    crop: _Bool
    no_fill: _Bool
    reference: int
    cull: float | None
    global_align: _Bool
    no_rotation: _Bool
    no_scale: _Bool
    no_shear: _Bool
    no_translation: _Bool
    full_res: _Bool
    min_shift: float
    levels: int
    sharpness: float
    workers: int
    slab: tuple[int, int] | None
    only_slab: _Bool
    recursive_slab: _Bool

def list_image_files(folder: str) -> list[str]:
    """List the image files directly inside a folder, sorted by name.

    A file counts by its extension (``IMAGE_EXTENSIONS``, any case);
    subfolders are not entered. Names sort as bytes: "IMG_10" before "IMG_2".

    Args:
        folder: the folder, a str (a path object is refused).

    Returns:
        The paths (the folder joined with each name, as ``os.fsdecode``
        gives them), possibly empty.

    Raises:
        TypeError: folder is not a str.
        ValueError: the folder cannot be read, or its path holds a NUL
            character.

    Holds the interpreter lock.
    """

def probe_size(path: str) -> tuple[int, int]:
    """Read an image file's size from its header, without decoding it.

    Args:
        path: the image file, a str; its extension picks the format.

    Returns:
        (width, height) in pixels.

    Raises:
        TypeError: path is not a str.
        ValueError: the file cannot be read or is not an image of its format,
            or the path holds a NUL character.

    Holds the interpreter lock.
    """

def read_image(path: str) -> _Image:
    """Read an image file as an RGB array at its native bit depth.

    Grey becomes three equal channels and alpha is dropped; orientation tags
    and colour profiles are ignored.

    Args:
        path: the image file, a str; its extension picks the format.

    Returns:
        A new array of shape (rows, cols, 3): uint16 for 16-bit PNG and TIFF
        files, uint8 otherwise.

    Raises:
        TypeError: path is not a str.
        ValueError: the file cannot be read or decoded, or the path holds a
            NUL character.

    Releases the interpreter lock while the file is read and decoded.
    """

def write_image(image: _Image, path: str, quality: _Int = 95) -> None:
    """Write an RGB array to an image file; the extension picks the format.

    PNG and TIFF keep 16 bits; JPEG and WebP (lossless) keep the high byte of
    16-bit samples. No metadata is written.

    Args:
        image: uint8 or uint16 array of shape (rows, cols, 3).
        path: the file to write, a str. An existing file is replaced as a
            whole (other hard links to it keep the old content), keeping its
            permission bits, and its owner and group where the process may;
            through a symbolic link, the file the link leads to is replaced.
        quality: JPEG quality, 0 to 255 (0 acts as 1, values above 100 as
            100), default 95; other formats ignore it.

    Raises:
        TypeError: image is not a uint8/uint16 array of 3 dimensions, or path
            is not a str.
        ValueError: image does not have 3 channels, the path holds a NUL
            character, or the file cannot be written (also for an image
            without pixels or an extension that names no format).
        OverflowError: quality outside 0 to 255.

    Releases the interpreter lock while the file is encoded and written.
    """

def compute_levels(shape: _Size, max_levels: _Int = 6) -> int:
    """The automatic number of pyramid band levels for an image.

    0 when the smaller side is below 17 pixels, then one more level each time
    the smaller side doubles (1 for 17 to 33, 2 for 34 to 67, ...), at most
    ``max_levels``. With the default cap this is the count a run uses when its
    ``levels`` setting is 0.

    Args:
        shape: the image's two sides in pixels, in either order.
        max_levels: the cap, default 6.

    Returns:
        The number of band levels.

    Raises:
        TypeError: shape is not a tuple of ints.
        ValueError: shape does not have two items.
        OverflowError: a negative or too large int.

    Holds the interpreter lock.
    """

def reduce(image: _Plane) -> _Plane:
    """One pyramid step down: blur with the 5-tap (1 4 6 4 1)/16 kernel, then
    keep the even rows and columns.

    Args:
        image: 2-D float32 array (rows, cols).

    Returns:
        A new float32 array of shape (ceil(rows / 2), ceil(cols / 2)).

    Raises:
        TypeError: image is not a 2-D float32 array.
        ValueError: image has no pixels (a side of 0).

    Holds the interpreter lock.
    """

def expand(image: _Plane, target_shape: _Size) -> _Plane:
    """One pyramid step up: double the size with zeros between the samples,
    blur with the 5-tap (1 4 6 4 1)/8 kernel, keep the top-left target part.

    Args:
        image: 2-D float32 array (rows, cols).
        target_shape: (rows, cols) of the result (note: not width, height),
            each at most twice the image's.

    Returns:
        A new float32 array of shape ``target_shape``.

    Raises:
        TypeError: image is not a 2-D float32 array, or target_shape is not a
            tuple of ints.
        ValueError: target_shape does not have two items, is larger than an
            image can be, or goes beyond twice the image's shape, or image
            has no pixels (a side of 0).
        OverflowError: a negative or too large target side.

    Holds the interpreter lock.
    """

def region_energy(level: _Plane, window: _Int = 3) -> _Plane:
    """The mean of the squared samples over a window x window box around
    each sample (edges mirrored, edge sample repeated).

    Args:
        level: 2-D float32 array, usually a pyramid band level.
        window: box side in samples, default 3; from 1 to twice the larger
            side of the level (but at least 8).

    Returns:
        A new float32 array of the input's shape.

    Raises:
        TypeError: level is not a 2-D float32 array, or window is not an int.
        ValueError: level has no pixels (a side of 0), or window is outside
            its range.
        OverflowError: a negative or too large window.

    Holds the interpreter lock.
    """

def region_deviation(image: _Plane, window: _Int = 3) -> _Plane:
    """The standard deviation of the samples over a window x window box
    around each sample (edges mirrored, edge sample repeated).

    Args:
        image: 2-D float32 array.
        window: box side in samples, default 3; from 1 to twice the larger
            side of the image (but at least 8).

    Returns:
        A new float32 array of the input's shape, never negative.

    Raises:
        TypeError: image is not a 2-D float32 array, or window is not an int.
        ValueError: image has no pixels (a side of 0), or window is outside
            its range.
        OverflowError: a negative or too large window.

    Holds the interpreter lock.
    """

def region_entropy(image: _Plane, window: _Int = 8) -> _Plane:
    """The mean binary entropy over a window x window box around each sample,
    of the samples scaled to 0..1 by the image's own minimum and maximum.

    Args:
        image: 2-D float32 array.
        window: box side in samples, default 8; from 1 to twice the larger
            side of the image (but at least 8).

    Returns:
        A new float32 array of the input's shape, values 0 to 1.

    Raises:
        TypeError: image is not a 2-D float32 array, or window is not an int.
        ValueError: image has no pixels (a side of 0), or window is outside
            its range.
        OverflowError: a negative or too large window.

    Holds the interpreter lock.
    """

def compute_canvas_py(
    warps: Iterable[_Warp], src_size: _Size, keep_size: _Bool = False, crop: _Bool = False
) -> tuple[tuple[int, int], list[_Warp]]:
    """Decide the size of the fused image and move the warps onto it.

    Args:
        warps: one (2, 3) float32 warp per frame, from ``align_images_py``.
            Any values are taken: a coordinate that is NaN is left out of the
            canvas (a NaN tx leaves the frame's x out, its y still counts)
            and stays NaN in the warp returned, which no fusion takes.
        src_size: (width, height) of the frames in pixels; a side may be 0
            (each frame is then a point or a line).
        keep_size: the canvas is ``src_size`` and the warps are returned
            unchanged (default False).
        crop: the canvas is the area every warped frame covers, instead of the
            bounding box of all of them (default False).

    Returns:
        ((width, height) of the canvas, at least 1 x 1 (``src_size`` itself
        with keep_size), and 2**64 - 1 for a side beyond every size (an
        infinite warp gives one), which no fusion takes; the warps into the
        canvas, new (2, 3) float32 arrays in input order), to pass on to
        ``stack_images_py`` or ``slab_images_py``.

    Raises:
        TypeError: warps is not iterable, a warp is not a 2-D float32 array,
            or src_size is not a tuple of ints.
        ValueError: a warp is not of shape (2, 3), or src_size does not have
            two items or is larger than an image can be.
        OverflowError: a negative or too large side.

    Holds the interpreter lock.
    """

def align_images_py(
    images: _Images,
    reference_size: _Size,
    reference_idx: _Int = 0,
    global_align: _Bool = False,
    no_rotation: _Bool = False,
    no_scale: _Bool = False,
    no_shear: _Bool = False,
    no_translation: _Bool = False,
    full_res: _Bool = False,
    min_shift: _Float = 5.0,
    workers: _Int = 0,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> list[_Warp]:
    """Register every frame to a reference frame (phase correlation, refined
    by ECC), each to its neighbour with the warps chained, or each directly.

    Args:
        images: a folder or at least two paths and image arrays.
        reference_size: (width, height) in pixels at which every frame is
            loaded (frames of another size are stretched to it), both at
            least 1; when the first frame is a file, that file must be one
            that could be decoded at that size within the 512 MiB decoding
            limit (counted at its own channels and depth). The warps are in
            pixels of this size.
        reference_idx: index of the reference frame, default 0.
        global_align: register each frame directly to the reference instead
            of to its neighbour (default False).
        no_rotation, no_scale, no_shear, no_translation: constrain the warps
            (default False each).
        full_res: register at full resolution instead of at most 1024 pixels
            on the longer side (default False).
        min_shift: pixels, any number but NaN, default 5.0; a warp that
            moves less than this (and whose linear part is the identity within
            0.001) becomes the identity, so a negative min_shift changes none
            (as 0 does) and inf every such warp.
        workers: not used by the alignment, default 0.
        progress: called with (fraction, "aligning", message) once per frame.
        interrupt: polled after each frame; a true result stops the call.

    Returns:
        One (2, 3) float32 warp per frame, in frame order, mapping the frame's
        pixels to the reference frame's; the reference's is the identity.

    Raises:
        TypeError: an argument of the wrong kind.
        ValueError: fewer than two images, a reference_size with a side of 0,
            larger than an image can be or beyond the decoding limit,
            reference_idx beyond the last frame, a min_shift that is NaN, a
            frame without pixels, or an engine error (such as an unreadable
            file).
        OverflowError: a negative or too large int.
        Interrupted: interrupt returned a true value.
        Exception: the first exception raised by a callback, re-raised once
            the engine has returned.
        KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main thread,
            which then ends at the engine's next check (what the program's own
            SIGINT handler raises, if it has one).

    Releases the interpreter lock while the engine works; the callbacks run on
    the calling thread.
    """

def stack_images_py(
    images: _Images,
    warps: Iterable[_Warp],
    levels: _Int,
    sharpness: _Float,
    canvas_size: _Size | None = None,
    no_fill: _Bool = False,
    workers: _Int = 3,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> _Image:
    """Fuse registered frames into one image with a Laplacian pyramid whose
    weights come from local sharpness.

    Every frame is loaded at the first frame's size and warped into the canvas
    with its warp. The fusion takes its bit depth from the first frame.

    Args:
        images: a folder or at least two paths and image arrays.
        warps: one (2, 3) float32 canvas warp per frame, in frame order (from
            ``compute_canvas_py``).
        levels: pyramid band levels, 0 to 64: 0 fuses the low-pass residual
            only (``compute_levels`` gives the automatic count). More than
            the canvas holds (one per halving of its smaller side down to 1
            pixel: 6 for 64 x 48) are lowered to that many, and progress says
            so first: "Using 6 pyramid levels, the most a 64x48 image holds."
        sharpness: exponent of the fusion weights, 0 to 6.23; 4.0 is the
            command's default, 0 averages the frames.
        canvas_size: (width, height) of the result in pixels, both at least
            1; None (default) is the first frame's size.
        no_fill: pixels a frame does not cover are black instead of its
            mirrored edges (default False).
        workers: parallel fusion jobs, default 3; 0 chooses from the cores
            and a 4 GiB memory budget.
        progress: called with (fraction, "stacking", message).
        interrupt: polled after each merged job; a true result stops the call.

    Returns:
        A new array of shape (canvas height, canvas width, 3), uint8 or uint16
        after the first frame's depth.

    Raises:
        TypeError: an argument of the wrong kind.
        ValueError: levels above 64, a sharpness outside 0 to 6.23 (NaN
            included), a canvas_size with a side of 0 or larger than an image
            can be, fewer than two images, a warp count other than the image
            count, a warp holding inf or NaN, a frame without pixels, or an
            engine error (such as an unreadable file, or a canvas whose one
            fusion job needs more memory than the process can have even at
            its least: "Canvas of 60000x40000 pixels needs at least 89.4 GiB
            of memory to fuse 8-bit frames; this process can use 15.5 GiB.",
            before any frame is loaded).
        OverflowError: a negative or too large int.
        Interrupted: interrupt returned a true value.
        Exception: the first exception raised by a callback, re-raised once
            the engine has returned.
        KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main thread,
            which then ends at the engine's next check (what the program's own
            SIGINT handler raises, if it has one).

    Releases the interpreter lock while the engine works; the callbacks run on
    the calling thread.
    """

@overload
def slab_images_py(
    images: _Images,
    warps: Iterable[_Warp],
    slab_size: _Int,
    overlap: _Int,
    levels: _Int,
    sharpness: _Float,
    canvas_size: _Size,
    no_fill: _Bool = False,
    workers: _Int = 3,
    only_slab: Literal[False] = False,
    recursive: _Bool = False,
    on_slab: _OnSlab | None = None,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> _Image:
    """Fuse registered frames in overlapping slabs, then fuse the slab images.

    Slabs of slab_size frames start every slab_size - overlap frames (every
    frame when overlap >= slab_size); the last one may be shorter. Each slab is
    fused like ``stack_images_py`` and handed to ``on_slab`` as soon as it
    exists.

    Args:
        images: a folder or at least two paths and image arrays.
        warps: one (2, 3) float32 canvas warp per frame, in frame order.
        slab_size: frames per slab, at least 2.
        overlap: frames shared by neighbouring slabs.
        levels: pyramid band levels, 0 to 64; more than the canvas holds are
            lowered to that many for every fusion of the call, and progress
            says so once, first (as for ``stack_images_py``).
        sharpness: exponent of the fusion weights, 0 to 6.23.
        canvas_size: (width, height) of the result in pixels (required),
            both at least 1.
        no_fill: black instead of mirrored edges (default False).
        workers: parallel fusion jobs per fusion, default 3; 0 = automatic.
        only_slab: return the first layer's slab images instead of fusing
            them (default False).
        recursive: slab the slab images again while there are more than
            slab_size of them (default False).
        on_slab: called with (name, image) for each slab image, named
            "slab_{layer}_{number:03}".
        progress: called with (fraction, "slabbing" or "stacking", message);
            the fraction starts again at 0 for each layer.
        interrupt: polled during the fusions; a true result stops the call.

    Returns:
        The fused image (uint8 or uint16, (height, width, 3)), or with
        only_slab the list of slab images in slab order.

    Raises:
        TypeError: an argument of the wrong kind (canvas_size None included).
        ValueError: slab_size below 2, levels above 64, a sharpness outside 0
            to 6.23 (NaN included), a canvas_size with a side of 0 or larger
            than an image can be, fewer than two images, a warp count other
            than the image count, a warp holding inf or NaN, a frame without
            pixels, or an engine error (a canvas no fusion job of this process
            can hold is refused before the first slab, as for
            ``stack_images_py``).
        OverflowError: a negative or too large int.
        Interrupted: interrupt returned a true value; no slab images are
            returned even if on_slab received some.
        Exception: the first exception raised by a callback, re-raised once
            the engine has returned.
        KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main thread,
            which then ends at the engine's next check (what the program's own
            SIGINT handler raises, if it has one).

    Releases the interpreter lock while the engine works; the callbacks run on
    the calling thread.
    """
@overload
def slab_images_py(
    images: _Images,
    warps: Iterable[_Warp],
    slab_size: _Int,
    overlap: _Int,
    levels: _Int,
    sharpness: _Float,
    canvas_size: _Size,
    no_fill: _Bool = False,
    workers: _Int = 3,
    *,
    only_slab: Literal[True],
    recursive: _Bool = False,
    on_slab: _OnSlab | None = None,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> list[_Image]: ...
@overload
def slab_images_py(
    images: _Images,
    warps: Iterable[_Warp],
    slab_size: _Int,
    overlap: _Int,
    levels: _Int,
    sharpness: _Float,
    canvas_size: _Size,
    no_fill: _Bool = False,
    workers: _Int = 3,
    only_slab: _Bool = False,
    recursive: _Bool = False,
    on_slab: _OnSlab | None = None,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> _Image | list[_Image]: ...

def cull_scores(
    images: _Images,
    reference_size: _Size,
    threshold: _Float = 0.05,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
) -> tuple[list[float], list[bool], float, int]:
    """Score every frame for focus and decide which frames to keep.

    A frame is kept when its score is at least the threshold; at least the two
    best frames are always kept, and all of them when every score is 0.

    Args:
        images: a folder or at least two paths and image arrays.
        reference_size: (width, height) in pixels at which the frames are
            scored, both at least 1; when the first frame is a file, that
            file must be one that could be decoded at that size within the
            512 MiB decoding limit (counted at its own channels and depth).
        threshold: the focus-score threshold, any number but NaN, default
            0.05: -inf keeps every frame, inf the two best.
        progress: called with (fraction, "culling", message) once per frame.
        interrupt: polled after each frame; a true result stops the call.

    Returns:
        (scores, kept, threshold, rejected): one score and one keep flag per
        frame in frame order, the threshold used, and the number dropped.

    Raises:
        TypeError: an argument of the wrong kind.
        ValueError: fewer than two images, a reference_size with a side of 0,
            larger than an image can be or beyond the decoding limit, a
            threshold that is NaN, a frame without pixels, or an engine error
            (such as an unreadable file).
        OverflowError: a negative or too large int.
        Interrupted: interrupt returned a true value.
        Exception: the first exception raised by a callback, re-raised once
            the engine has returned.
        KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main thread,
            which then ends at the engine's next check (what the program's own
            SIGINT handler raises, if it has one).

    Releases the interpreter lock while the engine works; the callbacks run on
    the calling thread.
    """

def run_py(
    config: RunConfig,
    progress: _Progress | None = None,
    interrupt: _Interrupt | None = None,
    on_slab: _OnSlab | None = None,
) -> _RunResult:
    """Run the whole pipeline: load, cull, align, compute the canvas, fuse.

    Args:
        config: the settings mapping, every key required (see ``RunConfig``
            for the keys and their meaning; there are no defaults).
        progress: called with (fraction of the whole run 0..1, stage, message),
            starting with (0.0, "loading", "Loading images...") and ending
            with (1.0, "complete", "Complete").
        interrupt: polled between frames and fusion jobs; a true result stops
            the run.
        on_slab: called with (name, image) for each slab image of a slab run.

    Returns:
        (image, None) with the fused image (uint8 or uint16 after the first
        frame's depth, (height, width, 3)), or (None, slab images) for a run
        with slab and only_slab.

    Raises:
        KeyError: a key is missing (whatever the mapping raises).
        TypeError: a value of the wrong kind.
        ValueError: levels above 64, a sharpness outside 0 to 6.23 (NaN
            included), a cull or a min_shift that is NaN, a frame without
            pixels, or an engine error (such as
            fewer than two images, an unreadable file, a reference beyond the
            frames kept after culling, bad slab settings, or a canvas whose
            one fusion job needs more memory than the process can have, which
            is refused before the fusion loads a frame).
        OverflowError: a negative or too large int.
        Interrupted: interrupt returned a true value.
        Exception: the first exception raised by a callback, re-raised once
            the engine has returned.
        KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main thread,
            which then ends at the engine's next check (what the program's own
            SIGINT handler raises, if it has one).

    Releases the interpreter lock while the engine works; the callbacks run on
    the calling thread.
    """

def cli_main(argv: Sequence[str]) -> int:
    """Run the ``tessaplane`` command with its arguments.

    Args:
        argv: the arguments without the program name, for example
            ["shots", "--output", "out.png"]; ["--help"] prints every option.

    Returns:
        The exit status: 0 for success, 1 for a bad argument or a failed run,
        130 (SIGINT, Ctrl-C) or 143 (SIGTERM) for a run that the signal
        stopped. Called on the main thread, the call takes those two signals
        for its duration and gives Python's handlers back afterwards; a
        signal that is ignored (as SIGINT is in a background job) stays
        ignored. A signal stops the run at the running stage's next check:
        no result is written, a batch goes on to no further set, and
        "Error: Interrupted" is printed; KeyboardInterrupt is not raised.
        From another thread the call leaves the signals to Python, and the
        run goes on to its end. The command prints to the process's own
        stdout and stderr, not to ``sys.stdout`` and ``sys.stderr``.

    Raises:
        TypeError: argv is a str, not a sequence, or holds a non-str.
        ValueError: an argument holds a NUL character ("embedded null byte").
        UnicodeEncodeError: an argument cannot be encoded in the file
            system encoding (such as one holding a lone surrogate that
            escapes no byte).

    Releases the interpreter lock while the command runs.
    """

@final
class StreamingFocusStacker:
    """Stack frames one at a time, with an optional running preview.

    Every frame must have ``reference_size``; each is scored for focus and
    registered to the frame before it as it arrives, and ``finish`` fuses all
    frames added so far (it may be called again, and frames added after it).
    An instance belongs to the thread that made it: a call from another thread
    raises the module's internal-error exception. Its last reference may go on
    any thread (a worker that made it and handed it back, for example), which
    frees its frames.

    Args:
        reference_size: (width, height) in pixels of every frame.
        reference: index of the frame the others are aligned to at finish,
            counting every added frame; default -1, the middle kept frame.
        cull_threshold: None (default) keeps every frame; else the focus-score
            threshold of the culling at finish, any number but NaN (-inf keeps
            every frame, inf the two best).
        no_rotation, no_scale, no_shear, no_translation: constrain the warps
            (default False each).
        full_res: register at full resolution instead of at most 1024 pixels
            on the longer side (default False).
        min_shift: pixels, any number but NaN, default 5.0; smaller chained
            warps become the identity at finish (none when it is negative).
        levels: pyramid band levels, 0 to 64, default 0 (automatic from the
            size); more than the canvas holds are lowered to that many at
            finish, which says so through progress (and the preview uses at
            most what it holds).
        sharpness: exponent of the fusion weights, 0 to 6.23, default 4.0.
        no_fill: black instead of mirrored edges (default False).
        workers: parallel fusion jobs at finish, default 3; 0 = automatic.
        slab: None (default) or (size, overlap) to fuse in slabs at finish.
        only_slab: with slab, finish returns the slab images (default False).
        recursive_slab: with slab, slab the slab images again (default False).
        preview_scale: None (default) for no preview; else the preview's size
            as a fraction of reference_size, clamped to 0.05..1 (NaN is
            refused by add_image).

    Raises:
        TypeError: an argument of the wrong kind (reference None included).
        ValueError: levels above 64, a sharpness outside 0 to 6.23 (NaN
            included), a cull_threshold or a min_shift that is NaN, a
            reference_size with a side of 0 or
            larger than an image can be, or a reference_size or slab tuple
            that does not have two items. Other values are judged where they
            are used: reference and slab at finish, preview_scale at
            add_image.
        OverflowError: a negative or too large int.

    Holds the interpreter lock.
    """

    def __new__(
        cls,
        reference_size: _Size,
        reference: _Int = ...,
        cull_threshold: _Float | None = None,
        no_rotation: _Bool = False,
        no_scale: _Bool = False,
        no_shear: _Bool = False,
        no_translation: _Bool = False,
        full_res: _Bool = False,
        min_shift: _Float = 5.0,
        levels: _Int = 0,
        sharpness: _Float = 4.0,
        no_fill: _Bool = False,
        workers: _Int = 3,
        slab: _Size | None = None,
        only_slab: _Bool = False,
        recursive_slab: _Bool = False,
        preview_scale: _Float | None = None,
    ) -> StreamingFocusStacker: ...
    def add_image(self, image: _Image) -> NDArray[np.uint8] | None:
        """Add the next frame; returns a preview when one is configured.

        Args:
            image: uint8 or uint16 array of shape (height, width, 3) of
                reference_size; it is copied and kept until the instance goes.

        Returns:
            None without preview_scale; else the updated preview, a new uint8
            array (rows, cols, 3) in the first frame's pixel grid (16-bit
            frames are shown divided by 257).

        Raises:
            TypeError: image is not a uint8/uint16 array of 3 dimensions.
            ValueError: image does not have 3 channels, is not of
                reference_size or has no pixels, or preview_scale is NaN; the
                frame is then not added.
            RuntimeError: "Already borrowed", when called from a callback of
                this instance's finish.

        Releases the interpreter lock while the frame is processed.
        """

    def get_preview(self) -> NDArray[np.uint8] | None:
        """The running preview as a new uint8 array (rows, cols, 3), or None
        before the first frame or without preview_scale.

        Holds the interpreter lock.
        """

    def finish(
        self,
        keep_size: _Bool = False,
        crop: _Bool = False,
        progress: _Progress | None = None,
        interrupt: _Interrupt | None = None,
        on_slab: _OnSlab | None = None,
    ) -> _RunResult:
        """Cull, chain the warps to the reference, and fuse the frames so far.

        The stacker is left unchanged, so finish may be called again.

        Args:
            keep_size: the result has reference_size (default False).
            crop: the result is the area every frame covers (default False).
            progress: called with (fraction, stage, message) by the fusion.
            interrupt: polled during the fusion; a true result stops it.
            on_slab: called with (name, image) for each slab image.

        Returns:
            (image, None) with the fused image (uint8 or uint16 after the
            first frame's depth, (height, width, 3)), or (None, slab images)
            with slab and only_slab.

        Raises:
            TypeError: an argument of the wrong kind (such as keep_size or
                crop not a bool).
            ValueError: an engine error (such as fewer than two frames, a
                reference beyond the last frame, bad slab settings, or a
                canvas whose one fusion job needs more memory than the
                process can have, refused before the fusion starts).
            Interrupted: interrupt returned a true value.
            Exception: the first exception raised by a callback, re-raised
                once the engine has returned.
            KeyboardInterrupt: Ctrl-C (SIGINT) during a call on the main
                thread, which then ends at the engine's next check (what the
                program's own SIGINT handler raises, if it has one).

        Releases the interpreter lock while the engine works; the callbacks
        run on the calling thread.
        """

    def __len__(self) -> int:
        """The number of frames added so far."""
