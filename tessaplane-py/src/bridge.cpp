#include "bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <thread>

#include "convert.hpp"

namespace tessaplane_py::bridge {

namespace {

// Made once per process and never released: every module object made from
// the module definition shares them.
PyObject* g_interrupted = nullptr;
PyObject* g_internal_error = nullptr;

void raise_internal(std::string_view text) noexcept { raise_text(internal_error_type(), text); }

// ---- interpreter exit ------------------------------------------------------------
//
// The package (see its __init__) marks the exit once the program's exit
// handlers have all run, with the thread that runs the exit, and hands the
// mark to stop_engine_calls when the engine has loaded; watch_exit takes it
// when the engine loads later.

// Set once, by begin_exit with the interpreter lock held, once the exiting
// thread is in place.
std::atomic<bool> g_closing{false};
unsigned long g_exiting_thread = 0;

// Calls in flight in the module that have not parked, and this thread's
// share of them.
std::atomic<std::size_t> g_calls{0};
thread_local std::size_t t_calls = 0;

// Engine calls stop at their next poll, which comes within a moment; one
// that polls too rarely must not hold up the exit for good.
constexpr auto kExitWait = std::chrono::seconds(10);

// The thread never comes back: what it holds stays held, and it runs no more
// code (in particular no Python and nothing the exit tears down).
[[noreturn]] void park() noexcept {
  g_calls.fetch_sub(t_calls);
  t_calls = 0;
  for (;;) ::pause();
}

// The same, from a thread that holds the interpreter lock.
[[noreturn]] void park_holding_lock() noexcept {
  PyEval_SaveThread();
  park();
}

// Only the forking thread lives on in a child, with its own calls.
void after_fork_in_child() noexcept { g_calls.store(t_calls); }

[[maybe_unused]] const int g_fork_handler = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);

// Takes the package's exit mark, the exiting thread's identifier; a later
// mark changes nothing. False with an exception set for a mark that is no
// such number.
bool begin_exit(PyObject* mark) {
  if (g_closing.load()) return true;
  const unsigned long exiting = PyLong_AsUnsignedLong(mark);
  if (exiting == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  g_exiting_thread = exiting;
  g_closing.store(true);
  return true;
}

// The package calls this on the exiting thread with its mark, once the
// engine has loaded. Every engine call on another thread is then asked to
// stop, and the exit waits until each call in flight in the module on
// another thread has returned or parked.
PyObject* stop_engine_calls(PyObject*, PyObject* mark) noexcept {
  return guarded(
      [&]() -> PyObject* {
        if (!begin_exit(mark)) return nullptr;
        // The exiting thread's own calls (this one, and those of an exit
        // made from inside a callback) cannot end while it waits here.
        const std::size_t own = t_calls;
        if (g_calls.load() > own) {
          GilRelease release;
          const auto until = std::chrono::steady_clock::now() + kExitWait;
          while (g_calls.load() > own && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        Py_RETURN_NONE;
      },
      nullptr);
}

// The same as an exit handler of its own, for a module loaded without its
// package: the exit begins on the thread that runs the handler.
PyObject* stop_engine_calls_here(PyObject* self, PyObject*) noexcept {
  Ref mark = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  return mark ? stop_engine_calls(self, mark.get()) : nullptr;
}

// The thread on which the interpreter runs signal handlers: the process's
// first thread (a forked child's only thread included).
bool on_main_thread() noexcept { return ::gettid() == ::getpid(); }

}  // namespace

ModuleCall::ModuleCall() noexcept {
  // The exit begins with the interpreter lock held, as this thread holds it
  // now: either it has begun, or it sees this call counted.
  if (shutting_down_around()) park_holding_lock();
  ++t_calls;
  g_calls.fetch_add(1);
}

ModuleCall::~ModuleCall() {
  --t_calls;
  g_calls.fetch_sub(1);
}

EngineStay::EngineStay() noexcept {
  if (shutting_down_around()) park_holding_lock();
  state_ = PyEval_SaveThread();
}

EngineStay::~EngineStay() {
  // Seen not to have begun, the exit waits for this stay's call until it
  // has the lock back, so the lock is taken before the interpreter
  // finalises.
  if (shutting_down_around()) park();
  PyEval_RestoreThread(state_);
}

bool shutting_down_around() noexcept {
  return g_closing.load() && g_exiting_thread != PyThread_get_thread_ident();
}

bool watch_exit() {
  // The package is imported before the module, whatever statement loads it;
  // looked up, it runs no Python code.
  Ref name = Ref::steal(PyUnicode_FromString("tessaplane"));
  if (!name) return false;
  Ref package = Ref::steal(PyImport_GetModule(name.get()));
  if (!package) {
    if (PyErr_Occurred()) return false;
    // Loaded on its own (by a loader given its file): an exit handler
    // registered now stops the engine's calls in its place among the
    // program's handlers, as no package will.
    static PyMethodDef own = {"stop_engine_calls", stop_engine_calls_here, METH_NOARGS, nullptr};
    Ref hook = Ref::steal(PyCFunction_NewEx(&own, nullptr, nullptr));
    Ref atexit = hook ? Ref::steal(PyImport_ImportModule("atexit")) : Ref();
    return atexit && Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  }
  static PyMethodDef def = {"stop_engine_calls", stop_engine_calls, METH_O, nullptr};
  Ref stop = Ref::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
  if (!stop) return false;
  // The package's globals, read and written without running Python code: the
  // function is published before the mark is read, while the package sets
  // the mark before it reads the function, and the interpreter lock orders
  // the steps, so that one side at least sees the other.
  PyObject* globals = PyModule_GetDict(package.get());
  if (globals == nullptr) return false;
  if (PyDict_SetItemString(globals, "_stop_engine_calls", stop.get()) < 0) return false;
  PyObject* mark = PyDict_GetItemString(globals, "_exit_began");
  if (mark != nullptr && !Py_IsNone(mark) && !begin_exit(mark)) return false;
  if (shutting_down_around()) park_holding_lock();
  return true;
}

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

Callbacks::Callbacks(PyObject* progress, PyObject* interrupt, PyObject* on_slab)
    : signals_(on_main_thread()) {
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
  h.stop = [this] { return should_stop(); };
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
  const bool stops = signals_ && !PyErr_GivenExceptionMatches(e.type, PyExc_Exception);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.type == nullptr) {
      std::swap(error_, e);
      error_stops_ = stops;
    }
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
  if (!progress_ || failed() || shutting_down_around()) return;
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
  if (shutting_down_around()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.type != nullptr && (interrupt_ || error_stops_)) return true;
  }
  if (!signals_ && !interrupt_) return false;
  GilEnsure gil;
  if (signals_ && PyErr_CheckSignals() < 0) {
    record();
    return true;
  }
  if (!interrupt_) return false;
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
  if (!on_slab_ || failed() || shutting_down_around()) return;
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
