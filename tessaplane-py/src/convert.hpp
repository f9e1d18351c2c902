// Conversions between Python objects (arrays, paths, image lists, warp lists)
// and engine values, in both directions. Every conversion copies: an engine
// value never points into a Python object and an array handed to Python never
// points into the engine. All of them need the interpreter lock.
//
// Input conversions return an empty optional (or false) with a Python
// exception set when they refuse their input; output conversions return a
// new reference or null with an exception set.
#pragma once

// The interpreter's headers go before any other.
#include "py.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "affine.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_py::convert {

using tessaplane_core::Affine;
using tessaplane_core::ImageBuf;
using tessaplane_core::Img;
using tessaplane_core::Source;
using tessaplane_core::image_source::Path;

// ---- input -------------------------------------------------------------------

// A (rows, cols, 3) uint8 or uint16 array, copied in logical order whatever
// its strides. Zero-length dimensions are accepted (an empty image).
std::optional<ImageBuf> image_buf_from_any(PyObject* obj);

// A 2-D float32 array as a one-channel image.
std::optional<Img<float>> mat_from_any(PyObject* obj);

// Which warps a function takes: any, for a computation with them (the
// canvas), or finite ones only, for a fusion, where an infinite or NaN entry
// would place the frame nowhere.
enum class WarpEntries : bool { Any, Finite };

// An iterable of (2, 3) float32 arrays, in iteration order. With Finite, a
// warp holding an infinite or NaN entry is a ValueError naming its index.
std::optional<std::vector<Affine>> affines_from_any(PyObject* obj, WarpEntries entries);

// The bytes of a str for the operating system, as os.fsencode makes them:
// the file system encoding, with the surrogate escapes that os.fsdecode and
// sys.argv give undecodable bytes turned back into those bytes, so that a
// name read from the system names the same file again. A NUL inside it,
// which would cut the name short there, is a ValueError "embedded null byte"
// and a str that cannot be encoded is the interpreter's UnicodeEncodeError
// (as Python's own os functions say).
[[nodiscard]] bool os_text(PyObject* str, std::string& out);

// A str, or an object whose __fspath__() returns a str, made a path by
// os_text. out is left absent (and true returned) when obj is neither; bytes
// are not paths.
[[nodiscard]] bool path_from_any(PyObject* obj, std::optional<Path>& out);

// A str only (the direct functions take no path objects), made a path by
// os_text.
[[nodiscard]] bool path_from_str(PyObject* obj, Path& out);

// A folder (listed, at least two image files) or an iterable of paths and
// RGB arrays (at least two items).
std::optional<std::vector<Source>> sources_from_any(PyObject* obj);

// ---- frames handed to a pipeline entry -----------------------------------------

// The engine cannot fuse, score or register an image without pixels, so the
// pipeline entries refuse one before the engine runs: ValueError naming the
// frame's index in the list, false returned. File frames are judged by the
// stage that decodes them.
[[nodiscard]] bool refuse_empty_frames(std::span<const Source> sources);
// The same for a single frame (the streaming stacker's add_image).
[[nodiscard]] bool refuse_empty_frame(const ImageBuf& image);

// ---- output ------------------------------------------------------------------

// A path as a str, as os.fsdecode makes it: bytes that are not in the file
// system encoding become surrogate escapes, which os_text turns back.
PyObject* path_to_py(const Path& path);
// (rows, cols, channels), uint8 or uint16 by depth.
PyObject* image_to_py(const ImageBuf& image);
// (rows, cols, channels) uint8.
PyObject* mat_u8_to_py(const Img<std::uint8_t>& image);
// (rows, cols) float32, for one-channel images.
PyObject* mat_to_py(const Img<float>& image);
// (2, 3) float32, row-major.
PyObject* affine_to_py(const Affine& warp);
// A new list of (2, 3) float32 arrays.
PyObject* affines_to_py(std::span<const Affine> warps);
// A new list of image_to_py arrays.
PyObject* images_to_py(std::span<const ImageBuf> images);

}  // namespace tessaplane_py::convert
