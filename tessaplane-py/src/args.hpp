// Argument binding and the plain value conversions shared by every function
// and method of the module. The stable ABI offers no argument parser for the
// fast-call convention, so parameters are matched here: all of them are
// positional-or-keyword, the required ones first.
#pragma once

// The interpreter's headers go before any other.
#include "py.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>


namespace tessaplane_py::args {

struct Signature {
  const char* function;                 // the name shown in binding errors
  std::span<const char* const> params;  // in positional order
  std::size_t required;                 // the first `required` params have no default
};

// Matches a fast call's arguments (positional ones, then one value per name of
// kwnames) to the parameters. out must have one slot per parameter; each slot
// receives a borrowed reference, or null when the parameter was omitted.
// Missing required arguments, surplus arguments, unknown keywords and
// duplicates are a TypeError (false returned).
[[nodiscard]] bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, std::span<PyObject*> out);

// The same for the tuple-and-dict convention of tp_new / tp_init; kwargs may
// be null.
[[nodiscard]] bool bind(const Signature& sig, PyObject* args, PyObject* kwargs,
                        std::span<PyObject*> out);

// ---- plain values ----------------------------------------------------------
// Each returns false with a Python exception set, or stores the value.

// A Python bool or a NumPy bool scalar; anything else (an int too) is a TypeError.
[[nodiscard]] bool to_bool(PyObject* o, bool& out);

// An int or an object with __index__; a float or None is a TypeError, a
// value out of the target's range an OverflowError.
[[nodiscard]] bool to_int(PyObject* o, std::int64_t& out);
[[nodiscard]] bool to_int(PyObject* o, std::size_t& out);  // >= 0
[[nodiscard]] bool to_int(PyObject* o, std::uint8_t& out);  // 0..255

// A float, an int, or an object with __float__ or __index__; others (str,
// None) are a TypeError. Single precision takes the nearest float.
[[nodiscard]] bool to_float(PyObject* o, double& out);
[[nodiscard]] bool to_float(PyObject* o, float& out);

// A tuple of exactly two ints >= 0: a list is a TypeError, another length a
// ValueError.
struct Pair {
  std::size_t first = 0;
  std::size_t second = 0;
};
[[nodiscard]] bool to_pair(PyObject* o, Pair& out);

// A size (width, height) in pixels that frames are loaded, resampled or
// fused at: a pair whose sides are at least 1 and no larger than an RGB
// image can be. ValueError beyond, naming the parameter.
[[nodiscard]] bool to_size(PyObject* o, const char* name, Pair& out);
// A size (width, height) that is only computed with, never loaded or made:
// a side of 0 is taken, one beyond an RGB image is not.
[[nodiscard]] bool to_computed_size(PyObject* o, const char* name, Pair& out);
// A shape (rows, cols) of a plane a function makes: a pair no larger than a
// plane can be (an empty one is made). ValueError beyond, naming the
// parameter.
[[nodiscard]] bool to_shape(PyObject* o, const char* name, Pair& out);

// The fusion settings, refused as the command refuses them: levels an int
// no larger than any image can hold (64), sharpness a float from 0 to the
// bound of the weights. ValueError beyond, naming the parameter.
[[nodiscard]] bool to_levels(PyObject* o, std::size_t& out);
[[nodiscard]] bool to_sharpness(PyObject* o, float& out);
// The thresholds, likewise: min_shift and a cull threshold any float but NaN
// (None absent for the optional one). `name` is the parameter or key as the
// function spells it.
[[nodiscard]] bool to_min_shift(PyObject* o, float& out);
[[nodiscard]] bool to_threshold(PyObject* o, const char* name, double& out);
[[nodiscard]] bool to_optional_threshold(PyObject* o, const char* name, std::optional<double>& out);

// None gives an absent value; anything else converts as above.
[[nodiscard]] bool to_optional_float(PyObject* o, std::optional<double>& out);
[[nodiscard]] bool to_optional_pair(PyObject* o, std::optional<Pair>& out);

// A callable parameter: absent when omitted or None, else the object as given
// (not checked for being callable). Borrowed.
inline PyObject* optional_callable(PyObject* o) noexcept {
  return (o == nullptr || Py_IsNone(o)) ? nullptr : o;
}

// Nearest single-precision value of v, infinities beyond the float range.
float narrow(double v) noexcept;

}  // namespace tessaplane_py::args
