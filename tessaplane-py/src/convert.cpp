/*
 * Turns NumPy arrays, path-like objects and iterables into owned engine images, warps and frame
 * sources, and turns engine images and warps back into new arrays and lists. Incoming arrays are
 * checked for rank by as_array and for exact native dtype by dtype_is, then copied by copy_samples
 * into a sample buffer in logical row-major order. Outgoing values go through new_array or
 * empty_array, so numpy_api is checked before any array is made. Every str path goes through
 * os_text, so path_from_any, path_from_str and sources_from_any encode names the same way. Each
 * failure sets a Python exception before returning null, false or an empty optional.
 */
#include "convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "config.hpp"

namespace tessaplane_py::convert {

namespace {

using tessaplane_core::mat::Samples;
namespace image_source = tessaplane_core::image_source;

// Raised as TypeError for a non-array, a wrong rank or another dtype; a wrong channel count is
// reported separately as a ValueError.
constexpr const char* kImageTypeError =
    "expected a uint8 or uint16 RGB ndarray with shape (H, W, 3)";
constexpr const char* kPlaneTypeError = "expected a 2-D float32 ndarray";
constexpr const char* kWarpShapeError = "a warp must be a 2x3 float32 array";

// A new uninitialised C-contiguous array; the one place arrays are made.
PyObject* empty_array(int ndim, npy_intp* dims, int typenum) {
  // The array C API is reached only after numpy_api succeeds, so PyArray_SimpleNew is never called
  // without it.
  if (!numpy_api()) return nullptr;
  return PyArray_SimpleNew(ndim, dims, typenum);
}

// obj as an ndarray (or subclass) of exactly ndim dimensions, or null. The
// caller has made the NumPy API usable.
PyArrayObject* as_array(PyObject* obj, int ndim) {
  // PyArray_Check also accepts ndarray subclasses; anything else gives null and the caller raises
  // its own TypeError.
  if (!PyArray_Check(obj)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_NDIM(a) == ndim ? a : nullptr;
}

// Equivalence with the native-byte-order dtype, so a byte-swapped array of
// the same kind does not match.
bool dtype_is(PyArrayObject* a, int typenum) {
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (want == nullptr) {
    // A failed descriptor lookup counts as a mismatch; clearing it lets the caller raise its own
    // TypeError instead of leaving a stray exception set.
    PyErr_Clear();
    return false;
  }
  const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want) != 0;
  // PyArray_DescrFromType returns a new reference, released here whether or not the types matched.
  Py_DECREF(want);
  return same;
}

std::size_t dim(PyArrayObject* a, int i) { return static_cast<std::size_t>(PyArray_DIMS(a)[i]); }

// Always returns false, so a caller can report the MemoryError and fail in one return statement.
bool no_memory(std::size_t rows, std::size_t cols, std::size_t channels) {
  PyErr_Format(PyExc_MemoryError, "cannot allocate an image of %zux%zux%zu samples", rows, cols,
               channels);
  return false;
}

// rows x cols x channels samples of a 2-D (channels 1) or 3-D array, in
// logical row-major order. Each sample is read through its strides with an
// unaligned copy, so misaligned, negatively strided and zero-stride
// (broadcast) views read correctly. A count that overflows or cannot be
// allocated is a MemoryError.
template <class T>
bool copy_samples(PyArrayObject* a, std::size_t rows, std::size_t cols, std::size_t channels,
                  Samples<T>& out) {
  std::size_t rc = 0;
  std::size_t n = 0;
  // The PTRDIFF_MAX bound keeps n * sizeof(T) in the memcpy below from overflowing; for float, n
  // may be at most PTRDIFF_MAX / 4.
  if (__builtin_mul_overflow(rows, cols, &rc) || __builtin_mul_overflow(rc, channels, &n) ||
      n > PTRDIFF_MAX / sizeof(T)) {
    return no_memory(rows, cols, channels);
  }
  // Both allocation exceptions become a MemoryError instead of escaping through the interpreter.
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    return no_memory(rows, cols, channels);
  } catch (const std::length_error&) {
    return no_memory(rows, cols, channels);
  }
  // An image with a zero-length dimension yields an empty buffer, and the array's data pointer is
  // never read.
  if (n == 0) return true;
  const char* base = PyArray_BYTES(a);
  // A C-contiguous array already stores its samples in logical order, so one copy is enough.
  if (PyArray_IS_C_CONTIGUOUS(a)) {
    std::memcpy(out.data(), base, n * sizeof(T));
    return true;
  }
  const npy_intp* strides = PyArray_STRIDES(a);
  const npy_intp s0 = strides[0];
  const npy_intp s1 = strides[1];
  const npy_intp s2 = PyArray_NDIM(a) == 3 ? strides[2] : 0;
  T* dst = out.data();
  for (std::size_t r = 0; r < rows; ++r) {
    // Example: the reversed view a[::-1] of a contiguous (2, 3, 3) uint16 array has s0 = -18, s1 =
    // 6 and s2 = 2, so r = 1 reads at base - 18, which is the source's row 0.
    const char* row = base + static_cast<npy_intp>(r) * s0;
    for (std::size_t c = 0; c < cols; ++c) {
      const char* px = row + static_cast<npy_intp>(c) * s1;
      for (std::size_t k = 0; k < channels; ++k) {
        std::memcpy(dst++, px + static_cast<npy_intp>(k) * s2, sizeof(T));
      }
    }
  }
  return true;
}

// A null result means copy_samples has already set a MemoryError.
template <class T>
std::optional<Img<T>> copy_image(PyArrayObject* a, std::size_t rows, std::size_t cols,
                                 std::size_t channels) {
  Samples<T> samples;
  if (!copy_samples(a, rows, cols, channels, samples)) return std::nullopt;
  return Img<T>(std::move(samples), rows, cols, channels);
}

// A new C-contiguous array of the given shape holding a copy of the samples;
// RuntimeError when the sample count does not match the shape.
template <class T>
PyObject* new_array(const Samples<T>& samples, std::span<const std::size_t> shape, int typenum) {
  // dims has three entries, so shape must have at most three dimensions.
  std::size_t n = 1;
  npy_intp dims[3] = {0, 0, 0};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (__builtin_mul_overflow(n, shape[i], &n) ||
        shape[i] > static_cast<std::size_t>(NPY_MAX_INTP)) {
      // An overflowing product or a dimension beyond npy_intp is treated as a count that cannot
      // match, and so falls into the mismatch error below.
      n = SIZE_MAX;
      break;
    }
    dims[i] = static_cast<npy_intp>(shape[i]);
  }
  // Example: shape (4, 5, 3) gives n = 60, so a buffer of 59 samples raises RuntimeError.
  if (n != samples.size()) {
    PyErr_Format(PyExc_RuntimeError, "image buffer of %zu samples does not match its shape",
                 samples.size());
    return nullptr;
  }
  PyObject* arr = empty_array(static_cast<int>(shape.size()), dims, typenum);
  if (arr == nullptr) return nullptr;
  if (n != 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), samples.data(), n * sizeof(T));
  }
  return arr;
}

// Maps a sample type to its NumPy type number; only uint8 and uint16 have a definition.
template <class T>
constexpr int typenum_of();
template <>
constexpr int typenum_of<std::uint8_t>() { return NPY_UINT8; }
template <>
constexpr int typenum_of<std::uint16_t>() { return NPY_UINT16; }

// An infinite or NaN entry places the frame nowhere: the canvas would be
// sized without it (or without bound), and the fusion would still take it in.
void refuse_non_finite(std::size_t index, std::span<const float> v) {
  // Six %g values and an index fit within 256 bytes, and snprintf truncates rather than
  // overflowing if they do not.
  char text[256];
  std::snprintf(text, sizeof text,
                "warp at index %zu is not finite: [[%g, %g, %g], [%g, %g, %g]]", index,
                static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                static_cast<double>(v[3]), static_cast<double>(v[4]), static_cast<double>(v[5]));
  PyErr_SetString(PyExc_ValueError, text);
}

// Wraps os_text, so every str path in this file is encoded the same way.
bool os_path(PyObject* str, Path& out) {
  std::string text;
  if (!os_text(str, text)) return false;
  out = Path(std::move(text));
  return true;
}

}  // namespace

bool os_text(PyObject* str, std::string& out) {
  // The interpreter's own os.fsencode, with its refusal of a NUL (which would
  // end the name there: a path would name another file).
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(str, &encoded)) return false;
  // PyUnicode_FSConverter hands over a new bytes reference on success; Ref releases it on every
  // return.
  Ref bytes = Ref::steal(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return false;
  // The length comes from the bytes object itself, not from a terminating NUL.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* path_to_py(const Path& path) {
  const std::string& bytes = path.native();
  return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

std::optional<ImageBuf> image_buf_from_any(PyObject* obj) {
  if (!numpy_api()) return std::nullopt;
  PyArrayObject* a = as_array(obj, 3);
  const bool u8 = a != nullptr && dtype_is(a, NPY_UINT8);
  // uint16 is looked up only when the array is not uint8, which avoids a second descriptor lookup.
  const bool u16 = a != nullptr && !u8 && dtype_is(a, NPY_UINT16);
  if (!u8 && !u16) {
    PyErr_SetString(PyExc_TypeError, kImageTypeError);
    return std::nullopt;
  }
  // Example: shape (480, 640, 4) is refused with "got 4".
  if (dim(a, 2) != 3) {
    PyErr_Format(PyExc_ValueError, "expected an RGB array with 3 channels, got %zu", dim(a, 2));
    return std::nullopt;
  }
  const std::size_t rows = dim(a, 0), cols = dim(a, 1);
  if (u8) {
    auto img = copy_image<std::uint8_t>(a, rows, cols, 3);
    if (!img) return std::nullopt;
    return ImageBuf(std::move(*img));
  }
  auto img = copy_image<std::uint16_t>(a, rows, cols, 3);
  if (!img) return std::nullopt;
  return ImageBuf(std::move(*img));
}

std::optional<Img<float>> mat_from_any(PyObject* obj) {
  if (!numpy_api()) return std::nullopt;
  PyArrayObject* a = as_array(obj, 2);
  if (a == nullptr || !dtype_is(a, NPY_FLOAT32)) {
    PyErr_SetString(PyExc_TypeError, kPlaneTypeError);
    return std::nullopt;
  }
  // Zero rows or columns are accepted here; callers that filter refuse them themselves.
  return copy_image<float>(a, dim(a, 0), dim(a, 1), 1);
}

std::optional<std::vector<Affine>> affines_from_any(PyObject* obj, WarpEntries entries) {
  // A non-iterable object fails here with the interpreter's own TypeError.
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return std::nullopt;
  std::vector<Affine> warps;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells the two
  // apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // Checked inside the loop, so an empty iterable gives an empty vector without calling
    // numpy_api.
    if (!numpy_api()) return std::nullopt;
    PyArrayObject* a = as_array(item.get(), 2);
    if (a == nullptr || !dtype_is(a, NPY_FLOAT32)) {
      // An array is described by its rank and dtype text, any other object by its type.
      if (PyArray_Check(item.get())) {
        auto* arr = reinterpret_cast<PyArrayObject*>(item.get());
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        // If str() of the dtype fails, its exception stays set and is the one reported.
        if (dtype) {
          PyErr_Format(PyExc_TypeError,
                       "expected each warp as a 2-D float32 numpy.ndarray, got a %d-D %U ndarray",
                       PyArray_NDIM(arr), dtype.get());
        }
      } else {
        raise_for_type(PyExc_TypeError, "expected each warp as a 2-D float32 numpy.ndarray, got ",
                       item.get());
      }
      return std::nullopt;
    }
    if (dim(a, 0) != 2 || dim(a, 1) != 3) {
      PyErr_SetString(PyExc_ValueError, kWarpShapeError);
      return std::nullopt;
    }
    // Values arrive as [[a, b, c], [d, e, f]] flattened to v[0..5], whatever the view's strides.
    auto img = copy_image<float>(a, 2, 3, 1);
    if (!img) return std::nullopt;
    const auto& v = img->data;
    if (entries == WarpEntries::Finite &&
        !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
      // warps.size() counts the warps accepted so far, which equals this item's position, so a bad
      // third warp is reported at index 2.
      refuse_non_finite(warps.size(), v);
      return std::nullopt;
    }
    warps.push_back(Affine::from_values({v[0], v[1], v[2], v[3], v[4], v[5]}));
  }
  if (PyErr_Occurred()) return std::nullopt;  // the iterator itself raised
  return warps;
}

bool path_from_any(PyObject* obj, std::optional<Path>& out) {
  // Cleared first, so a false return or an object that is no path leaves out absent.
  out.reset();
  if (PyUnicode_Check(obj)) {
    Path p;
    if (!os_path(obj, p)) return false;
    out = std::move(p);
    return true;
  }
  // Looked up on the object itself, unlike os.fspath, which asks the type.
  Ref method = Ref::steal(PyObject_GetAttrString(obj, "__fspath__"));
  if (!method) {
    // Only an AttributeError means "not a path"; any other lookup error is passed on.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!result) return false;
  // A __fspath__ returning bytes is refused here, because only str paths are taken.
  if (!PyUnicode_Check(result.get())) {
    Ref owner = type_name(obj);
    Ref got = type_name(result.get());
    // If a type name cannot be produced, that failure's exception is the one left set.
    if (owner && got) {
      PyErr_Format(PyExc_TypeError, "expected %U.__fspath__() to return str, not %U", owner.get(),
                   got.get());
    }
    return false;
  }
  Path p;
  if (!os_path(result.get(), p)) return false;
  out = std::move(p);
  return true;
}

bool path_from_str(PyObject* obj, Path& out) {
  if (!PyUnicode_Check(obj)) {
    raise_for_type(PyExc_TypeError, "expected a str path, got ", obj);
    return false;
  }
  return os_path(obj, out);
}

std::optional<std::vector<Source>> sources_from_any(PyObject* obj) {
  std::optional<Path> folder;
  if (!path_from_any(obj, folder)) return std::nullopt;
  std::vector<Source> sources;
  // A str or path-like object is taken as a folder, and its listing becomes the frames in the
  // order it was returned.
  if (folder) {
    auto listed = image_source::list_folder(*folder);
    if (!listed) {
      raise_text(PyExc_ValueError, listed.error().text());
      return std::nullopt;
    }
    if (listed->size() < 2) {
      raise_text(PyExc_ValueError,
                 tessaplane_core::config::need_two_images_in(*folder, listed->size()));
      return std::nullopt;
    }
    sources.reserve(listed->size());
    for (auto& p : *listed) sources.push_back(Source::path(std::move(p)));
    return sources;
  }
  // A str never reaches this point, so it is never split into one frame per character.
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return std::nullopt;
  // Each item is tried as a path first and then as an RGB array; an item that is neither gets
  // image_buf_from_any's TypeError.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::optional<Path> path;
    if (!path_from_any(item.get(), path)) return std::nullopt;
    if (path) {
      sources.push_back(Source::path(std::move(*path)));
      continue;
    }
    auto image = image_buf_from_any(item.get());
    if (!image) return std::nullopt;
    sources.push_back(Source::array(std::move(*image)));
  }
  // Set only when the iterator raised partway through.
  if (PyErr_Occurred()) return std::nullopt;
  if (sources.size() < 2) {
    raise_text(PyExc_ValueError, tessaplane_core::config::need_two_images(sources.size()));
    return std::nullopt;
  }
  return sources;
}

bool refuse_empty_frames(std::span<const Source> sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // image() is null for file frames, which are skipped here.
    const ImageBuf* image = sources[i].image();
    // Example: a frame of shape (0, 640, 3) at position 1 is refused as index 1.
    if (image != nullptr && (image->rows() == 0 || image->cols() == 0)) {
      PyErr_Format(PyExc_ValueError, "image at index %zu has no pixels: shape (%zu, %zu, %zu)", i,
                   image->rows(), image->cols(), image->channels());
      return false;
    }
  }
  return true;
}

bool refuse_empty_frame(const ImageBuf& image) {
  if (image.rows() == 0 || image.cols() == 0) {
    PyErr_Format(PyExc_ValueError, "image has no pixels: shape (%zu, %zu, %zu)", image.rows(),
                 image.cols(), image.channels());
    return false;
  }
  return true;
}

PyObject* image_to_py(const ImageBuf& image) {
  return image.visit([](const auto& img) {
    using T = typename std::decay_t<decltype(img.data)>::value_type;
    const std::size_t shape[3] = {img.rows, img.cols, img.channels};
    return new_array(img.data, shape, typenum_of<T>());
  });
}

PyObject* mat_u8_to_py(const Img<std::uint8_t>& image) {
  const std::size_t shape[3] = {image.rows, image.cols, image.channels};
  return new_array(image.data, shape, NPY_UINT8);
}

PyObject* mat_to_py(const Img<float>& image) {
  const std::size_t shape[2] = {image.rows, image.cols};
  return new_array(image.data, shape, NPY_FLOAT32);
}

PyObject* affine_to_py(const Affine& warp) {
  npy_intp dims[2] = {2, 3};
  PyObject* arr = empty_array(2, dims, NPY_FLOAT32);
  if (arr == nullptr) return nullptr;
  const std::array<float, 6> v = warp.values();
  // The 2x3 array holds six floats, the same 24 bytes as v, in row-major order.
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), v.data(), sizeof v);
  return arr;
}

PyObject* affines_to_py(std::span<const Affine> warps) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(warps.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < warps.size(); ++i) {
    PyObject* arr = affine_to_py(warps[i]);
    // Returning here lets Ref release the list, along with the arrays already placed in it.
    if (arr == nullptr) return nullptr;
    // PyList_SetItem takes over arr, so no Ref holds it.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), arr);  // steals arr
  }
  return list.release();
}

PyObject* images_to_py(std::span<const ImageBuf> images) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < images.size(); ++i) {
    PyObject* arr = image_to_py(images[i]);
    if (arr == nullptr) return nullptr;
    // PyList_SetItem takes over arr here as well.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), arr);
  }
  return list.release();
}

}  // namespace tessaplane_py::convert
