#include "bridge.hpp"

#include <exception>
#include <new>

#include "convert.hpp"

namespace tessaplane_py::bridge {

namespace {

// Made once per process and never released: every module object made from
// the module definition shares them.
PyObject* g_interrupted = nullptr;
PyObject* g_internal_error = nullptr;

void raise_internal(std::string_view text) noexcept { raise_text(internal_error_type(), text); }

}  // namespace

PyObject* interrupted_type() {
  if (g_interrupted == nullptr) {
    g_interrupted = PyErr_NewExceptionWithDoc(
        "_core.Interrupted", "Raised when an interrupt callback signals that the run should stop.",
        PyExc_Exception, nullptr);
    if (g_interrupted == nullptr) {
      tessaplane_core::programming_error("Failed to initialize new exception type.");
    }
  }
  return g_interrupted;
}

PyObject* internal_error_type() noexcept {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc(
        "_core.InternalError",
        "Raised when the engine breaks one of its own invariants: a bug, not bad input.\n\n"
        "It derives from BaseException, so handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    if (g_internal_error == nullptr) {
      PyErr_Clear();
      return PyExc_SystemError;
    }
  }
  return g_internal_error;
}

PyObject* to_py_err(const Error& error) {
  if (error.is_interrupted()) {
    raise_text(interrupted_type(), "Interrupted");
  } else {
    raise_text(PyExc_ValueError, error.text());
  }
  return nullptr;
}

PyObject* to_py_err(const LoadError& error) {
  raise_text(PyExc_ValueError, error.text());
  return nullptr;
}

void raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory's exception has no text, which would leave a caller
    // (and the command's one error line) with nothing to show.
    PyErr_SetString(PyExc_MemoryError, "out of memory: an engine buffer could not be allocated");
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown C++ exception");
  }
}

// ---- Callbacks -------------------------------------------------------------------

Callbacks::Callbacks(PyObject* progress, PyObject* interrupt, PyObject* on_slab) {
  auto keep = [](PyObject* o) {
    return (o == nullptr || Py_IsNone(o)) ? Ref() : Ref::borrow(o);
  };
  progress_ = keep(progress);
  interrupt_ = keep(interrupt);
  on_slab_ = keep(on_slab);
}

Callbacks::~Callbacks() {
  Py_XDECREF(error_.type);
  Py_XDECREF(error_.value);
  Py_XDECREF(error_.traceback);
}

Hooks Callbacks::hooks() {
  Hooks h;
  if (progress_) {
    h.progress = [this](double fraction, Stage stage, std::string_view message) {
      report(stage, message, fraction);
    };
  }
  if (interrupt_) h.stop = [this] { return should_stop(); };
  if (on_slab_) {
    h.on_slab = [this](std::string_view name, const ImageBuf& image) { slab(name, image); };
  }
  return h;
}

bool Callbacks::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_.type != nullptr;
}

void Callbacks::record() {
  Fetched e;
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
  if (e.type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
  }
  PyErr_NormalizeException(&e.type, &e.value, &e.traceback);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.type == nullptr) std::swap(error_, e);
  }
  // A later exception is dropped outside the lock: releasing it may run
  // Python code.
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.traceback);
}

bool Callbacks::restore_error() {
  Fetched e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(error_, e);
  }
  if (e.type == nullptr) return false;
  PyErr_Restore(e.type, e.value, e.traceback);  // steals the three references
  return true;
}

void Callbacks::report(Stage stage, std::string_view message, double fraction) {
  if (!progress_ || failed()) return;
  GilEnsure gil;
  Ref f = Ref::steal(PyFloat_FromDouble(fraction));
  Ref name = Ref::steal(text_to_py(tessaplane_core::hooks::stage_name(stage)));
  Ref text = Ref::steal(text_to_py(message));
  if (!f || !name || !text) {
    record();
    return;
  }
  Ref result = Ref::steal(
      PyObject_CallFunctionObjArgs(progress_.get(), f.get(), name.get(), text.get(), nullptr));
  if (!result) record();
}

bool Callbacks::should_stop() {
  if (failed()) return true;
  GilEnsure gil;
  Ref result = Ref::steal(PyObject_CallNoArgs(interrupt_.get()));
  if (!result) {
    record();
    return true;
  }
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) {
    // A result that cannot say whether it is true does not stop the run.
    PyErr_Clear();
    return false;
  }
  return truth != 0;
}

void Callbacks::slab(std::string_view name, const ImageBuf& image) {
  if (!on_slab_ || failed()) return;
  GilEnsure gil;
  Ref array = Ref::steal(convert::image_to_py(image));
  if (!array) {
    record();
    return;
  }
  Ref text = Ref::steal(text_to_py(name));
  if (!text) {
    record();
    return;
  }
  Ref result =
      Ref::steal(PyObject_CallFunctionObjArgs(on_slab_.get(), text.get(), array.get(), nullptr));
  if (!result) record();
}

}  // namespace tessaplane_py::bridge
