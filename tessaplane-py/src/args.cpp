/*
 * Turns the arguments of a Python call into typed C++ settings for the extension. `bind` fills one
 * borrowed slot per parameter from either the vectorcall form (argument array plus keyword-name
 * tuple) or the tuple-and-dict form, raising TypeError on too many, unknown, duplicate or missing
 * arguments. The `to_*` converters then read single slots: integers go through `__index__`, floats
 * through `__float__` or `__index__`, and optional values take None as empty. Range checks for
 * named settings call the core's limit and message functions, and `refuse` builds the ValueError
 * from str(o). The converters leave `out` untouched and return false with a Python exception set
 * whenever they refuse a value.
 */
#include "args.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>

#include "config.hpp"
#include "cv.hpp"
#include "pyramid.hpp"
#include "stack.hpp"

namespace tessaplane_py::args {

namespace {

// The parameter index named by a keyword, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* name) {
  // A linear search comparing against the ASCII parameter names; the first match wins.
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// Returns false so callers can `return too_many(...)` directly; n=1 prints "argument", any other
// count "arguments".
bool too_many(const Signature& sig, Py_ssize_t given) {
  const std::size_t n = sig.params.size();
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", sig.function, n,
               n == 1 ? "" : "s", given);
  return false;
}

// Puts one keyword argument into its slot.
bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, std::span<PyObject*> out) {
  // Names from a `**kwargs` dict are not guaranteed to be strings, so this is checked before
  // comparing.
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
    return false;
  }
  const Py_ssize_t i = find_param(sig, name);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                 name);
    return false;
  }
  // The slot is already filled by a positional argument or an earlier keyword.
  if (out[static_cast<std::size_t>(i)] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", sig.function,
                 name);
    return false;
  }
  out[static_cast<std::size_t>(i)] = value;
  return true;
}

// Required parameters are the first `sig.required` entries; the position in the message is
// 1-based.
bool check_required(const Signature& sig, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.params[i], i + 1);
      return false;
    }
  }
  return true;
}

// o as an exact Python int via __index__, or null with a TypeError that
// names o's type when it has no __index__.
Ref index_of(PyObject* o) {
  if (!PyIndex_Check(o)) {
    raise_for_type(PyExc_TypeError, "expected an int, got ", o);
    return {};
  }
  return Ref::steal(PyNumber_Index(o));
}

// The value of an int as unsigned 64-bit, refusing negatives and values
// beyond 64 bits with OverflowError.
bool unsigned_value(PyObject* index, unsigned long long& out) {
  // Tries the signed conversion first; overflow > 0 means the value is above LLONG_MAX but may
  // still fit unsigned. For example 2**63 reaches the unsigned path and gives 9223372036854775808,
  // while 2**64 fails there.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_Format(PyExc_OverflowError, "expected an int >= 0, got %S", index);
    return false;
  }
  if (overflow == 0) {
    out = static_cast<unsigned long long>(v);
    return true;
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Replaces Python's own OverflowError with a message naming the value.
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "int %S does not fit in 64 bits", index);
    return false;
  }
  out = u;
  return true;
}

bool has_slot(PyObject* o, int slot) {
  return PyType_GetSlot(Py_TYPE(o), slot) != nullptr;
}

}  // namespace

// In the vectorcall form the keyword values follow the positional ones in `args`, in `kwnames`
// order, hence `args[nargs + k]`.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<PyObject*> out) {
  // Clearing first lets `bind_keyword` detect duplicates and `check_required` detect gaps; `out`
  // needs one slot per parameter, and every slot holds a borrowed reference.
  for (PyObject*& slot : out) slot = nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nkw < 0) return false;
  // Checked before any copy so positional arguments never index past the parameter list.
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    if (name == nullptr) return false;
    if (!bind_keyword(sig, name, args[nargs + k], out)) return false;
  }
  return check_required(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  for (PyObject*& slot : out) slot = nullptr;
  const Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return false;
  if (nargs > static_cast<Py_ssize_t>(sig.params.size())) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) return false;
    out[static_cast<std::size_t>(i)] = item;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed references, stored as they are.
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(sig, name, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

bool to_bool(PyObject* o, bool& out) {
  // Only True and False pass here; ints such as 1 fall through to the TypeError.
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // No numpy bool exists before numpy is imported, and refusing a value is
  // no reason to import it.
  if (numpy_imported()) {
    if (!numpy_api()) return false;
    // numpy.bool_ scalars are accepted by their truth value.
    if (PyObject_TypeCheck(o, &PyBoolArrType_Type)) {
      const int t = PyObject_IsTrue(o);
      if (t < 0) return false;
      out = t != 0;
      return true;
    }
  }
  raise_for_type(PyExc_TypeError, "expected a bool, got ", o);
  return false;
}

bool to_int(PyObject* o, std::int64_t& out) {
  // `__index__` refuses floats and strings; an int beyond the signed 64-bit range, such as 2**63,
  // raises OverflowError.
  Ref index = index_of(o);
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "int %S does not fit in a signed 64-bit integer",
                 index.get());
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

bool to_int(PyObject* o, std::size_t& out) {
  // Guarantees the cast below loses no bits.
  static_assert(sizeof(std::size_t) == sizeof(unsigned long long));
  Ref index = index_of(o);
  if (!index) return false;
  unsigned long long v = 0;
  if (!unsigned_value(index.get(), v)) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

bool to_int(PyObject* o, std::uint8_t& out) {
  Ref index = index_of(o);
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // For example 256 and -1 are both refused.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_Format(PyExc_OverflowError, "expected an int from 0 to 255, got %S", index.get());
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool to_float(PyObject* o, double& out) {
  double v = 0.0;
  if (PyFloat_Check(o)) {
    v = PyFloat_AsDouble(o);
  } else if (PyLong_Check(o)) {
    v = PyLong_AsDouble(o);  // OverflowError beyond the double range
  } else if (has_slot(o, Py_nb_float) || has_slot(o, Py_nb_index)) {
    v = PyFloat_AsDouble(o);
  } else {
    raise_for_type(PyExc_TypeError, "expected a float, got ", o);
    return false;
  }
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

float narrow(double v) noexcept {
  // Doubles from the largest float up to halfway to the next power of two
  // round to it; from there on they round to infinity (ties to even).
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  // Every NaN becomes the float quiet NaN.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (v <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  // Doubles between FLT_MAX and the rounding threshold, such as 3.40282350e38, clamp to FLT_MAX;
  // the clamps keep the cast below within float range.
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

bool to_float(PyObject* o, float& out) {
  double v = 0.0;
  if (!to_float(o, v)) return false;
  out = narrow(v);
  return true;
}

namespace {

// ValueError with text(name, str(o)).
template <class Text>
bool refuse(PyObject* o, const char* name, Text text) {
  // A failing str(o) leaves its own exception set; in every case the result is false.
  Ref shown = Ref::steal(PyObject_Str(o));
  if (!shown) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(shown.get(), &size);
  if (utf8 == nullptr) return false;
  raise_text(PyExc_ValueError, text(name, std::string_view(utf8, static_cast<std::size_t>(size))));
  return false;
}

// A float setting that the front ends check with fits and refuse with text.
template <class T, class Fits>
bool to_checked_float(PyObject* o, T& out, Fits fits, const char* name,
                      std::string (*text)(std::string_view, std::string_view)) {
  // For T = float the check runs on the narrowed value, so the value checked is the one stored.
  T v{};
  if (!to_float(o, v)) return false;
  if (!fits(v)) return refuse(o, name, text);
  out = v;
  return true;
}

}  // namespace

bool to_levels(PyObject* o, std::size_t& out) {
  std::size_t v = 0;
  if (!to_int(o, v)) return false;
  // Zero is accepted here; only values above the pyramid's maximum level count are refused.
  if (v > tessaplane_core::pyramid::kMaxLevels) {
    return refuse(o, "levels", tessaplane_core::config::levels_refused);
  }
  out = v;
  return true;
}

bool to_sharpness(PyObject* o, float& out) {
  return to_checked_float(o, out, tessaplane_core::stack::sharpness_fits, "sharpness",
                          tessaplane_core::config::sharpness_refused);
}

bool to_min_shift(PyObject* o, float& out) {
  return to_checked_float(o, out, tessaplane_core::config::threshold_fits, "min_shift",
                          tessaplane_core::config::threshold_refused);
}

bool to_threshold(PyObject* o, const char* name, double& out) {
  return to_checked_float(o, out, tessaplane_core::config::threshold_fits, name,
                          tessaplane_core::config::threshold_refused);
}

bool to_optional_threshold(PyObject* o, const char* name, std::optional<double>& out) {
  if (Py_IsNone(o)) {
    out.reset();
    return true;
  }
  double v = 0.0;
  if (!to_threshold(o, name, v)) return false;
  out = v;
  return true;
}

bool to_pair(PyObject* o, Pair& out) {
  // Only tuples are accepted; a list of two ints is refused with a TypeError.
  if (!PyTuple_Check(o)) {
    raise_for_type(PyExc_TypeError, "expected a tuple of two ints, got ", o);
    return false;
  }
  const Py_ssize_t n = PyTuple_Size(o);
  if (n < 0) return false;
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected a tuple of two ints, got %zd item%s", n,
                 n == 1 ? "" : "s");
    return false;
  }
  Pair p;
  PyObject* a = PyTuple_GetItem(o, 0);
  // Each item goes through the size_t conversion, so a negative side raises OverflowError. `out`
  // is written only after both items convert.
  if (a == nullptr || !to_int(a, p.first)) return false;
  PyObject* b = PyTuple_GetItem(o, 1);
  if (b == nullptr || !to_int(b, p.second)) return false;
  out = p;
  return true;
}

namespace {

// A pair of sides that an image of `channels` channels, `rows` the first or
// the second item, can have; ValueError naming the parameter otherwise.
bool refuse_beyond_images(const char* name, const Pair& p, bool rows_first, std::size_t channels) {
  // Size arguments are (width, height) and use rows_first = false; shapes are (rows, cols) and use
  // true.
  const std::size_t rows = rows_first ? p.first : p.second;
  const std::size_t cols = rows_first ? p.second : p.first;
  if (tessaplane_core::cv::viewable(rows, cols, channels)) return true;
  PyErr_Format(PyExc_ValueError, "%s is larger than an image can be: (%zu, %zu)", name, p.first,
               p.second);
  return false;
}

}  // namespace

bool to_size(PyObject* o, const char* name, Pair& out) {
  Pair p;
  if (!to_pair(o, p)) return false;
  // The engine has nothing to resample or fuse to when a side is 0.
  if (p.first == 0 || p.second == 0) {
    PyErr_Format(PyExc_ValueError, "%s has no pixels: (%zu, %zu)", name, p.first, p.second);
    return false;
  }
  if (!refuse_beyond_images(name, p, false, 3)) return false;
  out = p;
  return true;
}

bool to_computed_size(PyObject* o, const char* name, Pair& out) {
  Pair p;
  // Unlike `to_size`, a zero side is accepted here.
  if (!to_pair(o, p) || !refuse_beyond_images(name, p, false, 3)) return false;
  out = p;
  return true;
}

bool to_shape(PyObject* o, const char* name, Pair& out) {
  Pair p;
  // A shape is checked as a one-channel image, a size as a three-channel one.
  if (!to_pair(o, p) || !refuse_beyond_images(name, p, true, 1)) return false;
  out = p;
  return true;
}

bool to_optional_float(PyObject* o, std::optional<double>& out) {
  if (Py_IsNone(o)) {
    out.reset();
    return true;
  }
  double v = 0.0;
  // No range check is applied, unlike the threshold converters.
  if (!to_float(o, v)) return false;
  out = v;
  return true;
}

bool to_optional_pair(PyObject* o, std::optional<Pair>& out) {
  if (Py_IsNone(o)) {
    out.reset();
    return true;
  }
  Pair p;
  if (!to_pair(o, p)) return false;
  out = p;
  return true;
}

}  // namespace tessaplane_py::args
