#include "streamer.hpp"

#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "args.hpp"
#include "bridge.hpp"
#include "convert.hpp"
#include "mat.hpp"
#include "pipeline.hpp"
#include "streaming.hpp"

namespace tessaplane_py::streamer {

namespace {

namespace core = tessaplane_core;
using Engine = tessaplane_core::streaming::StreamingFocusStacker;
using args::Pair;
using args::Signature;
using core::Hooks;

// The count of a use in progress that excludes every other.
constexpr std::size_t kExclusive = std::numeric_limits<std::size_t>::max();

struct PyStreamer {
  PyObject_HEAD
  // Owned; deleted with the object, on whichever thread releases it.
  Engine* engine;
  // 0 unused, n shared uses in progress, kExclusive one exclusive use.
  // Changed only with the interpreter lock held, on the owner thread.
  std::size_t uses;
  // The engine state is not safe to share between threads, and add_image
  // and finish let go of the interpreter lock, so only the creating thread
  // may touch it. A reused id can only belong to a thread that started
  // after the owner ended, which cannot race with it.
  unsigned long owner;
};

PyStreamer* as_streamer(PyObject* self) noexcept { return reinterpret_cast<PyStreamer*>(self); }

// The instance, once the calling thread is known to be its owner. A call
// from any other thread is the caller's bug, raised as the internal error.
PyStreamer* owned(PyObject* self) {
  PyStreamer* s = as_streamer(self);
  if (PyThread_get_thread_ident() != s->owner) {
    core::programming_error(
        "StreamingFocusStacker is not transferable between threads: it was used from a thread "
        "other than the one that created it");
  }
  return s;
}

// One use of an instance, given back when the guard goes, however the
// method ends.
class Use {
 public:
  Use() noexcept = default;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    if (s_ == nullptr) return;
    s_->uses = exclusive_ ? 0 : s_->uses - 1;
  }

  // false with RuntimeError "Already borrowed" while any other use is in
  // progress.
  [[nodiscard]] bool exclusive(PyStreamer* s) {
    if (s->uses != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    s->uses = kExclusive;
    take(s, true);
    return true;
  }

  // add_image runs no Python code of its caller while it holds its use, so
  // only a finaliser run by the interpreter in the middle of it could get
  // here during one; that is refused rather than let it read a state being
  // changed.
  [[nodiscard]] bool shared(PyStreamer* s) {
    if (s->uses == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed exclusively");
      return false;
    }
    if (s->uses == kExclusive - 1) core::programming_error("StreamingFocusStacker use count");
    ++s->uses;
    take(s, false);
    return true;
  }

 private:
  void take(PyStreamer* s, bool exclusive) noexcept {
    s_ = s;
    exclusive_ = exclusive;
  }

  PyStreamer* s_ = nullptr;
  bool exclusive_ = false;
};

// ---- constructor ---------------------------------------------------------------

constexpr const char* kNewParams[] = {
    "reference_size", "reference",      "cull_threshold", "no_rotation", "no_scale",
    "no_shear",       "no_translation", "full_res",       "min_shift",   "levels",
    "sharpness",      "no_fill",        "workers",        "slab",        "only_slab",
    "recursive_slab", "preview_scale"};
constexpr Signature kNew{"StreamingFocusStacker", kNewParams, 1};

PyObject* new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[std::size(kNewParams)];
  if (!args::bind(kNew, args, kwargs, v)) return nullptr;
  Pair size;
  core::streaming::Settings settings;
  settings.reference = -1;
  settings.min_shift = 5.0f;
  settings.sharpness = 4.0f;
  settings.workers = 3;
  std::optional<Pair> slab;
  if (!args::to_size(v[0], "reference_size", size)) return nullptr;
  if (v[1] && !args::to_int(v[1], settings.reference)) return nullptr;
  if (v[2] && !args::to_optional_threshold(v[2], "cull_threshold", settings.cull_threshold)) {
    return nullptr;
  }
  if (v[3] && !args::to_bool(v[3], settings.no_rotation)) return nullptr;
  if (v[4] && !args::to_bool(v[4], settings.no_scale)) return nullptr;
  if (v[5] && !args::to_bool(v[5], settings.no_shear)) return nullptr;
  if (v[6] && !args::to_bool(v[6], settings.no_translation)) return nullptr;
  if (v[7] && !args::to_bool(v[7], settings.full_res)) return nullptr;
  if (v[8] && !args::to_min_shift(v[8], settings.min_shift)) return nullptr;
  if (v[9] && !args::to_levels(v[9], settings.levels)) return nullptr;
  if (v[10] && !args::to_sharpness(v[10], settings.sharpness)) return nullptr;
  if (v[11] && !args::to_bool(v[11], settings.no_fill)) return nullptr;
  if (v[12] && !args::to_int(v[12], settings.workers)) return nullptr;
  if (v[13] && !args::to_optional_pair(v[13], slab)) return nullptr;
  if (v[14] && !args::to_bool(v[14], settings.only_slab)) return nullptr;
  if (v[15] && !args::to_bool(v[15], settings.recursive_slab)) return nullptr;
  if (v[16] && !args::to_optional_float(v[16], settings.preview_scale)) return nullptr;
  if (slab) settings.slab = core::config::SlabSettings{slab->first, slab->second};

  auto engine = std::make_unique<Engine>(std::move(settings), core::Size{size.first, size.second});
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyStreamer* s = as_streamer(self);
  s->engine = engine.release();
  s->uses = 0;
  s->owner = PyThread_get_thread_ident();
  return self;
}

PyObject* streamer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return bridge::guarded([&] { return new_body(type, args, kwargs); }, nullptr);
}

// ---- release -------------------------------------------------------------------

// The last reference is going, so no method can be running on any thread and
// none can start: the owner rule guards calls, not the release, and the
// engine state is freed on whichever thread lets go of the instance (a worker
// that made it and handed it back, a collector run elsewhere).
void streamer_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyStreamer* s = as_streamer(self);
  delete s->engine;
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// ---- methods -------------------------------------------------------------------

constexpr const char* kAddImageParams[] = {"image"};
constexpr Signature kAddImage{"add_image", kAddImageParams, 1};

PyObject* add_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kAddImageParams)];
  if (!args::bind(kAddImage, args, nargs, kwnames, v)) return nullptr;
  PyStreamer* s = owned(self);
  Use use;
  if (!use.exclusive(s)) return nullptr;
  auto image = convert::image_buf_from_any(v[0]);
  if (!image || !convert::refuse_empty_frame(*image)) return nullptr;
  Engine& engine = *s->engine;
  auto added = bridge::in_engine([&] { return engine.add_image(std::move(*image)); });
  if (!added) return bridge::to_py_err(added.error());
  if (!*added) Py_RETURN_NONE;
  return convert::mat_u8_to_py(**added);
}

constexpr Signature kGetPreview{"get_preview", {}, 0};

PyObject* get_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!args::bind(kGetPreview, args, nargs, kwnames, {})) return nullptr;
  PyStreamer* s = owned(self);
  Use use;
  if (!use.shared(s)) return nullptr;
  const auto preview = s->engine->get_preview();
  if (!preview) Py_RETURN_NONE;
  return convert::mat_u8_to_py(*preview);
}

constexpr const char* kFinishParams[] = {"keep_size", "crop", "progress", "interrupt", "on_slab"};
constexpr Signature kFinish{"finish", kFinishParams, 0};

PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kFinishParams)];
  if (!args::bind(kFinish, args, nargs, kwnames, v)) return nullptr;
  PyStreamer* s = owned(self);
  Use use;
  if (!use.shared(s)) return nullptr;
  bool keep_size = false;
  bool crop = false;
  if (v[0] && !args::to_bool(v[0], keep_size)) return nullptr;
  if (v[1] && !args::to_bool(v[1], crop)) return nullptr;
  bridge::Callbacks callbacks(v[2], v[3], v[4]);
  const Engine& engine = *s->engine;
  auto result = bridge::with_hooks(
      callbacks, [&](const Hooks& hooks) { return engine.finish(keep_size, crop, hooks); });
  if (!result) return nullptr;
  return pipeline::run_result_to_py(*result);
}

Py_ssize_t streamer_len(PyObject* self) noexcept {
  return bridge::guarded(
      [&]() -> Py_ssize_t {
        PyStreamer* s = owned(self);
        Use use;
        if (!use.shared(s)) return -1;
        return static_cast<Py_ssize_t>(s->engine->size());
      },
      -1);
}

// ---- the class -----------------------------------------------------------------

PyMethodDef methods[] = {
    bridge::fastcall_method<add_image>(
        "add_image",
        "add_image($self, image)\n--\n\n"
        "Add the next frame; returns a preview when one is configured."),
    bridge::fastcall_method<get_preview>("get_preview", "get_preview($self)\n--\n\n"),
    bridge::fastcall_method<finish>(
        "finish",
        "finish($self, keep_size=False, crop=False, progress=None, interrupt=None, "
        "on_slab=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "StreamingFocusStacker(reference_size, reference=..., cull_threshold=None, "
    "no_rotation=False, no_scale=False, no_shear=False, no_translation=False, full_res=False, "
    "min_shift=5.0, levels=0, sharpness=4.0, no_fill=False, workers=3, slab=None, "
    "only_slab=False, recursive_slab=False, preview_scale=None)\n--\n\n";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&streamer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&streamer_dealloc)},
    {Py_tp_methods, methods},
    {Py_sq_length, reinterpret_cast<void*>(&streamer_len)},
    {Py_mp_length, reinterpret_cast<void*>(&streamer_len)},
    {0, nullptr},
};

PyType_Spec spec = {
    "StreamingFocusStacker", static_cast<int>(sizeof(PyStreamer)), 0, Py_TPFLAGS_DEFAULT, slots,
};

// The class's name has no module part. The interpreter then warns while
// making the type that it has no __module__ (under `-W error` that fails the
// import), and the type has none: help() on the module fails where it sorts
// classes by module. So the warning is silenced for this one call, and the
// class gets the module the interpreter shows for names without one, which
// keeps its repr free of a prefix.
PyObject* make_type() {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Ref guard = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Ref entered = Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "filterwarnings", "ssO", "ignore",
                                                "builtin type .* has no __module__ attribute",
                                                PyExc_DeprecationWarning));
  Ref type = filtered ? Ref::steal(PyType_FromSpec(&spec)) : Ref();
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_traceback = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  Ref exited = Ref::steal(
      PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(pending_type);
    Py_XDECREF(pending_value);
    Py_XDECREF(pending_traceback);
    return nullptr;
  }
  PyErr_Restore(pending_type, pending_value, pending_traceback);
  if (!type) return nullptr;
  Ref module = Ref::steal(PyUnicode_FromString("builtins"));
  if (!module || PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) {
    return nullptr;
  }
  return type.release();
}

// Made once per process and never released.
PyObject* g_type = nullptr;

}  // namespace

PyObject* streamer_type() {
  if (g_type == nullptr) {
    g_type = make_type();
    if (g_type == nullptr) return nullptr;
  }
  return Py_NewRef(g_type);
}

}  // namespace tessaplane_py::streamer
