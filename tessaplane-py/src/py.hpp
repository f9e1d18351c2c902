// The interpreter and NumPy headers as every file of the module includes
// them, plus the small RAII helpers the module builds on: owned references
// and the two ways of holding and letting go of the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One NumPy API table for the whole module, defined in py.cpp and filled by
// numpy_api() when a call first needs it.
#define PY_ARRAY_UNIQUE_SYMBOL tessaplane_ARRAY_API
#ifndef TESSAPLANE_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
// numpy/arrayscalars.h does not compile under the limited API; nothing here
// needs it.
#include <numpy/arrayobject.h>

#include <string_view>
#include <utility>

namespace tessaplane_py {

// One owned reference, released with the holder. Needs the interpreter lock
// wherever it is destroyed.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Lets go of the interpreter lock for the guard's lifetime and takes it back
// on every way out, unwinding included. The thread state stays registered,
// so callbacks made meanwhile on this thread re-attach it via GilEnsure.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for the guard's lifetime, from a thread that may
// or may not hold it already.
class GilEnsure {
 public:
  GilEnsure() noexcept : state_(PyGILState_Ensure()) {}
  ~GilEnsure() { PyGILState_Release(state_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

// Makes the NumPy API usable, importing numpy the first time: false with an
// ImportError set (its cause the import's own error) when numpy cannot be
// imported. numpy is not imported with the module, since the command and the
// file functions never need it and importing it starts its BLAS threads.
// Every use of the API is preceded by this call. Needs the interpreter lock:
// the table is only written with it held, and two threads that both find it
// empty (the import may let the lock go meanwhile) write the same pointer.
[[nodiscard]] bool numpy_api();

// Whether numpy has been imported by anyone, without importing it: no numpy
// object can exist before. Needs the interpreter lock.
bool numpy_imported();

// The type's name as a new str, for messages ("ndarray", "list").
Ref type_name(PyObject* o);

// Sets exc with the text "{prefix}{type name of o}".
void raise_for_type(PyObject* exc, const char* prefix, PyObject* o);

// Sets exc with a text that may hold any UTF-8 (PyErr_Format wants ASCII).
void raise_text(PyObject* exc, std::string_view text);

// A str from engine text: UTF-8, invalid sequences replaced rather than
// failing (engine texts may carry file names).
PyObject* text_to_py(std::string_view text);

}  // namespace tessaplane_py
