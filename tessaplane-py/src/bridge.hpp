// The bridge between the engine and Python: the exception types, the mapping
// of engine errors to Python exceptions, the callback record whose members
// the engine's hooks forward to, the entry pattern that runs an engine call
// with the interpreter lock released, and the boundary that turns C++
// exceptions into Python ones.
#pragma once

// The interpreter's headers go before any other.
#include "py.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"
#include "pool.hpp"

namespace tessaplane_py::bridge {

using tessaplane_core::Error;
using tessaplane_core::Hooks;
using tessaplane_core::ImageBuf;
using tessaplane_core::LoadError;
using tessaplane_core::Result;
using tessaplane_core::Stage;

// ---- exception types ---------------------------------------------------------

// `Interrupted` (base Exception), made once per process on first use. Failing
// to make it is a programming error.
PyObject* interrupted_type();

// The internal-error type (base BaseException, so `except Exception` does not
// catch it), made once per process. It is not a module attribute. Never
// throws: should it be impossible to make, SystemError stands in.
PyObject* internal_error_type() noexcept;

// Sets the Python exception for an engine error and returns null: Load and
// Message become ValueError with the error's text, Interrupted the
// `Interrupted` exception with the text "Interrupted".
PyObject* to_py_err(const Error& error);
PyObject* to_py_err(const LoadError& error);

// Sets the Python exception for the C++ exception being handled: MemoryError
// for std::bad_alloc, the internal error for anything else (programming
// errors included). Call only from a catch block.
void raise_from_current_exception() noexcept;

// One call into the module, from the interpreter's call of an entry point
// to its return, counted so that the interpreter's exit can wait for the
// calls in flight on other threads, whatever they are doing: in the engine,
// or running Python code (callbacks, the caller's iterables, imports) that
// lets the lock go. Once the exit has begun (see watch_exit), a call on any
// thread but the exiting one parks its thread for good at the entry,
// holding what it holds: the interpreter is about to finalise, and would
// end the thread at its next taking of the lock by an unwind that C++
// frames cannot pass. Made and destroyed with the interpreter lock held.
class ModuleCall {
 public:
  ModuleCall() noexcept;
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
};

// Runs an entry point's body and turns any C++ exception that leaves it into
// a Python exception, returning on_error then. Every function, method and
// slot of the module goes through this, the module's set-up included. The
// body is one ModuleCall, and counts as engine work in flight for a fork
// made meanwhile (its OpenCV calls included).
template <class F>
std::invoke_result_t<F&> guarded(F&& body,
                                 std::type_identity_t<std::invoke_result_t<F&>> on_error) noexcept {
  const ModuleCall call;
  const tessaplane_core::pool::InUse in_use;
  try {
    return body();
  } catch (...) {
    raise_from_current_exception();
    return on_error;
  }
}

using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// A fast-call function or method body behind the guarded boundary.
template <FastCall F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guarded([&] { return F(self, args, nargs, kwnames); }, nullptr);
}

// The method-table entry of a fast-call body taking keywords. The docstring
// is the text signature line, "--" and an empty line, then the documentation
// proper if any.
template <FastCall F>
PyMethodDef fastcall_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- engine calls and interpreter exit ---------------------------------------------

// A stay in the engine: the interpreter lock is let go for the stay's
// lifetime and taken back at its end (unwinding included), so that other
// Python threads run meanwhile. Every way of the module into the engine
// that lasts (the long calls, add_image, the file work of read_image and
// write_image, a command run) is one. Once the interpreter's exit has begun
// (see watch_exit), a stay on any thread but the exiting one never takes
// the lock again: its thread parks for good where it would have (the exit
// waits for that), as the interpreter would have ended it, since a thread
// that takes the lock once the interpreter is finalising is ended by an
// unwind that C++ frames cannot pass. A stay that would start then parks at
// once.
class EngineStay {
 public:
  EngineStay() noexcept;
  ~EngineStay();
  EngineStay(const EngineStay&) = delete;
  EngineStay& operator=(const EngineStay&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

// Runs op as one stay in the engine and returns its result once the lock is
// back.
template <class Op>
auto in_engine(Op&& op) {
  EngineStay stay;
  return std::forward<Op>(op)();
}

// True once the exit has begun and the calling thread is not the one
// exiting: its engine call is to end and call no Python code. Needs no lock.
bool shutting_down_around() noexcept;

// The first step of the module's set-up, before it may run Python code:
// hands the package the function that it calls at exit, and takes part in
// an exit that began before the engine loaded; a set-up on another thread
// than the exiting one then parks for good. The package registers its part
// as it is imported, so that it runs whenever and on whichever thread the
// engine first loads, once every exit handler of the program has run and
// before the interpreter finalises: every engine call on another thread is
// then asked to stop, and the exit waits (lock released, for a bounded
// time) until each call in flight in the module on another thread has
// returned or parked, so that the process never ends, nor tears the
// libraries down, under running engine work, while the program's own exit
// handlers use the engine as at any other time. A module loaded on its own,
// without the package, registers an exit handler of its own instead, which
// does the same where the program's handlers have it run. False with an
// exception set on failure.
bool watch_exit();

// ---- callbacks ---------------------------------------------------------------

// The Python callables of one entry call and the first exception any of them
// raised. Made and destroyed with the interpreter lock held; the hooks it
// hands out are called by the engine on the entry's thread without the lock.
//
// A call on the main thread, where the interpreter runs its signal handlers,
// also stops for signals, as the interpreter's own long operations do: each
// stop poll runs the pending handlers, and one that raises (Ctrl-C's
// KeyboardInterrupt) ends the operation with that exception. A handler that
// runs inside a callback raises there instead, so on the main thread an
// exception a callback raised that is not an Exception (KeyboardInterrupt,
// SystemExit) ends the operation at its next poll too. Once the interpreter's
// exit has begun (see watch_exit), every poll on another thread than the
// exiting one answers stop and no callable is called.
class Callbacks {
 public:
  // None or null means absent; any other object is kept as it is (a
  // non-callable one fails at its first call, which is recorded).
  Callbacks(PyObject* progress, PyObject* interrupt, PyObject* on_slab);
  ~Callbacks();
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Engine hooks forwarding to report / should_stop / slab; progress and
  // on_slab are present only when their callable is, stop always (for
  // signals and shutdown). The hooks refer to this record and must not
  // outlive it.
  Hooks hooks();

  bool failed() const;
  // Fetches the pending Python exception (a SystemError when none is set)
  // and keeps it if it is the first; later ones are dropped. Lock held.
  void record();
  // Raises the kept exception, if any, emptying the slot; true when it did.
  bool restore_error();

  void report(Stage stage, std::string_view message, double fraction);
  bool should_stop();
  void slab(std::string_view name, const ImageBuf& image);

 private:
  struct Fetched {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
  };

  Ref progress_;
  Ref interrupt_;
  Ref on_slab_;
  // Made on the thread whose signal handlers the interpreter runs.
  bool signals_;
  // Guards error_ and error_stops_; never held while Python code runs.
  mutable std::mutex mutex_;
  Fetched error_;
  // The kept exception ends the operation even without interrupt.
  bool error_stops_ = false;
};

template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<Result<T, E>> {
  using type = T;
};

// The entry pattern of every long call: with the lock released (one stay in
// the engine), run op with the callbacks' hooks; with the lock back, raise a
// kept callback exception in preference to anything else, else the engine's
// error, else hand back the value. An empty optional means a Python
// exception is set. A C++ exception from op (a programming error) leaves
// with the lock re-acquired; the kept callback exception is then dropped
// with the Callbacks.
template <class Op>
auto with_hooks(Callbacks& callbacks, Op&& op)
    -> std::optional<typename ResultValue<std::invoke_result_t<Op&, const Hooks&>>::type> {
  const Hooks hooks = callbacks.hooks();
  auto result = in_engine([&] { return op(hooks); });
  if (callbacks.restore_error()) return std::nullopt;
  if (!result) {
    to_py_err(result.error());
    return std::nullopt;
  }
  return std::move(result).value();
}

}  // namespace tessaplane_py::bridge
