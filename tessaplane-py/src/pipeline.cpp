/*
 * Exposes the engine's pipeline to Python: each entry point binds its fast-call arguments against
 * a fixed Signature into a slot array, converts them into engine types with the interpreter lock
 * held, refuses bad counts and empty frames, then runs the engine inside bridge::with_hooks with
 * the progress, interrupt and slab callbacks and converts the result back. run_py reads a whole
 * FocusStackConfig from a mapping through read_key and images_from_any. The other four functions
 * take one stage's arguments directly, using defaults for the optional ones.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "align.hpp"
#include "args.hpp"
#include "bridge.hpp"
#include "convert.hpp"
#include "focus.hpp"
#include "stack.hpp"

namespace tessaplane_py::pipeline {

namespace {

namespace core = tessaplane_core;
namespace config = tessaplane_core::config;
using args::Pair;
using args::Signature;
using bridge::Callbacks;
using core::Hooks;
using core::ImageBuf;
using core::Source;

// One setting of run_py's mapping: looked up by its str key (whatever the
// mapping raises for a missing key propagates unchanged) and converted by
// the kind of its field.
template <class T>
bool read_key(PyObject* mapping, const char* key, T& out) {
  // PyMapping_GetItemString hands back a new reference or null with the error set; stealing it
  // releases the value on every return below.
  Ref value = Ref::steal(PyMapping_GetItemString(mapping, key));
  if (!value) return false;
  PyObject* v = value.get();
  // if constexpr picks the converter from the field's type; any other field type must be integral,
  // or the static_assert stops the build.
  if constexpr (std::is_same_v<T, bool>) {
    return args::to_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::optional<config::SlabSettings>>) {
    std::optional<Pair> pair;
    if (!args::to_optional_pair(v, pair)) return false;
    // Reset first so that None leaves the field empty whatever it held; a pair such as (4, 1)
    // becomes SlabSettings{4, 1}.
    out.reset();
    if (pair) out = config::SlabSettings{pair->first, pair->second};
    return true;
  } else {
    static_assert(std::is_integral_v<T>);
    return args::to_int(v, out);
  }
}

// The same for a setting with a conversion of its own.
template <class T>
bool read_key(PyObject* mapping, const char* key, T& out, bool (*convert)(PyObject*, T&)) {
  // Used where a field needs a check of its own, such as cull, min_shift, levels and sharpness; a
  // missing key or a failed conversion both give false.
  Ref value = Ref::steal(PyMapping_GetItemString(mapping, key));
  return value && convert(value.get(), out);
}

// Adapts the threshold converter to the two-argument shape read_key takes, fixing "cull" as the
// name its messages use.
bool to_cull(PyObject* o, std::optional<double>& out) { return args::to_optional_threshold(o, "cull", out); }

// run_py's "images": a folder path (listed later by the run driver, without
// the lock), a list of paths only (opened later by the stages), or a list
// holding at least one array, whose paths are decoded here at once.
bool images_from_any(PyObject* value, config::Images& out) {
  std::optional<convert::Path> folder;
  // true with folder left empty means the value is not a path, so it is tried as a list of sources
  // next.
  if (!convert::path_from_any(value, folder)) return false;
  if (folder) {
    out = config::Folder{std::move(*folder)};
    return true;
  }
  auto sources = convert::sources_from_any(value);
  if (!sources) return false;
  // Whether any entry is an array decides which of the three Images alternatives is built.
  const bool any_array =
      std::any_of(sources->begin(), sources->end(), [](const Source& s) { return s.is_array(); });
  if (!any_array) {
    config::Files files;
    files.paths.reserve(sources->size());
    // With no array among them, every source holds a path, so file() is dereferenced directly.
    for (const Source& s : *sources) files.paths.push_back(*s.file());
    out = std::move(files);
    return true;
  }
  config::Buffers buffers;
  buffers.images.reserve(sources->size());
  for (const Source& s : *sources) {
    // An array entry contributes its shared buffer handle as it is.
    if (const auto* shared = s.shared_image()) {
      buffers.images.push_back(*shared);
      continue;
    }
    // In a mixed list, path entries are decoded here so that Buffers holds only images; a failed
    // load raises the engine's error and drops what was loaded so far.
    auto loaded = core::image_source::load_file(*s.file());
    if (!loaded) {
      bridge::to_py_err(loaded.error());
      return false;
    }
    buffers.images.push_back(std::make_shared<const ImageBuf>(std::move(loaded).value()));
  }
  out = std::move(buffers);
  return true;
}

// Only in-memory buffers are checked now; Folder and Files pass, since their frames are not loaded
// yet. Each buffer is wrapped as an array Source so the common empty-frame check can be reused.
bool refuse_empty_buffers(const config::Images& images) {
  const auto* buffers = std::get_if<config::Buffers>(&images);
  if (buffers == nullptr) return true;
  std::vector<Source> sources;
  sources.reserve(buffers->images.size());
  for (const auto& image : buffers->images) sources.push_back(Source::array(image));
  return convert::refuse_empty_frames(sources);
}

// The engine takes exactly one warp per frame; another count would break its
// invariant, so it is refused here.
bool check_warp_count(std::size_t warps, std::size_t images) {
  // For example, 3 warps for 4 images raises ValueError naming both counts.
  if (warps == images) return true;
  PyErr_Format(PyExc_ValueError, "expected one warp per image, got %zu warps for %zu images", warps,
               images);
  return false;
}

// A new reference, since PyList_SetItem steals the one it is given.
PyObject* new_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// reference_size is the working size of culling and alignment, usually read
// from the first file's header: refused as the run refuses it.
core::Result<void> working_size_fits(const std::vector<Source>& sources, const Pair& size) {
  // Only the first source is checked against the requested size.
  auto fits = core::image_source::check_working_size(sources.front(), size.first, size.second);
  if (!fits) return core::Error(std::move(fits).error());
  return {};
}

// The count in each Signature is how many leading parameters are required: the code reads those
// slots without a null check and tests every later slot, which stays null when omitted.
constexpr const char* kRunParams[] = {"config", "progress", "interrupt", "on_slab"};
constexpr Signature kRun{"run_py", kRunParams, 1};

constexpr const char* kCullParams[] = {"images", "reference_size", "threshold", "progress",
                                       "interrupt"};
constexpr Signature kCull{"cull_scores", kCullParams, 2};

constexpr const char* kAlignParams[] = {
    "images",   "reference_size", "reference_idx",  "global_align", "no_rotation",
    "no_scale", "no_shear",       "no_translation", "full_res",     "min_shift",
    "workers",  "progress",       "interrupt"};
constexpr Signature kAlign{"align_images_py", kAlignParams, 2};

constexpr const char* kStackParams[] = {"images",      "warps",   "levels",  "sharpness",
                                        "canvas_size", "no_fill", "workers", "progress",
                                        "interrupt"};
constexpr Signature kStack{"stack_images_py", kStackParams, 4};

constexpr const char* kSlabParams[] = {
    "images",  "warps",   "slab_size", "overlap",   "levels",  "sharpness", "canvas_size",
    "no_fill", "workers", "only_slab", "recursive", "on_slab", "progress",  "interrupt"};
constexpr Signature kSlab{"slab_images_py", kSlabParams, 7};

}  // namespace

// A failed image conversion returns before the slabs are converted; PyTuple_Pack takes references
// of its own, and both Refs drop theirs on return.
PyObject* run_result_to_py(const config::RunResult& result) {
  Ref image =
      result.image ? Ref::steal(convert::image_to_py(*result.image)) : Ref::borrow(Py_None);
  if (!image) return nullptr;
  Ref slabs =
      result.slabs ? Ref::steal(convert::images_to_py(*result.slabs)) : Ref::borrow(Py_None);
  if (!slabs) return nullptr;
  return PyTuple_Pack(2, image.get(), slabs.get());
}

PyObject* run_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kRunParams)];
  if (!args::bind(kRun, args, nargs, kwnames, v)) return nullptr;
  // Callbacks takes progress, interrupt and on_slab in that order; the stage functions pass null
  // for a callback they lack.
  Callbacks callbacks(v[1], v[2], v[3]);
  PyObject* mapping = v[0];

  config::FocusStackConfig cfg;
  {
    // Read apart from the other keys because it needs images_from_any, which may already decode
    // files.
    Ref images = Ref::steal(PyMapping_GetItemString(mapping, "images"));
    if (!images || !images_from_any(images.get(), cfg.images)) return nullptr;
  }
  // Each key is required, and the chain stops at the first missing or unconvertible one, so the
  // error set is that key's own.
  if (!read_key(mapping, "no_align", cfg.no_align) ||
      !read_key(mapping, "keep_size", cfg.keep_size) || !read_key(mapping, "crop", cfg.crop) ||
      !read_key(mapping, "no_fill", cfg.no_fill) ||
      !read_key(mapping, "reference", cfg.reference) || !read_key(mapping, "cull", cfg.cull, to_cull) ||
      !read_key(mapping, "global_align", cfg.global_align) ||
      !read_key(mapping, "no_rotation", cfg.no_rotation) ||
      !read_key(mapping, "no_scale", cfg.no_scale) ||
      !read_key(mapping, "no_shear", cfg.no_shear) ||
      !read_key(mapping, "no_translation", cfg.no_translation) ||
      !read_key(mapping, "full_res", cfg.full_res) ||
      !read_key(mapping, "min_shift", cfg.min_shift, args::to_min_shift) ||
      !read_key(mapping, "levels", cfg.levels, args::to_levels) ||
      !read_key(mapping, "sharpness", cfg.sharpness, args::to_sharpness) ||
      !read_key(mapping, "workers", cfg.workers) || !read_key(mapping, "slab", cfg.slab) ||
      !read_key(mapping, "only_slab", cfg.only_slab) ||
      !read_key(mapping, "recursive_slab", cfg.recursive_slab)) {
    return nullptr;
  }
  // Runs only after every key has been read, so a bad setting is reported before an empty buffer.
  if (!refuse_empty_buffers(cfg.images)) return nullptr;

  // config::run receives the hooks that with_hooks builds from the callbacks; an empty result
  // means the bridge has already set the Python error.
  auto result =
      bridge::with_hooks(callbacks, [&](const Hooks& hooks) { return config::run(cfg, hooks); });
  if (!result) return nullptr;
  return run_result_to_py(*result);
}

PyObject* cull_scores(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kCullParams)];
  if (!args::bind(kCull, args, nargs, kwnames, v)) return nullptr;
  Pair size;
  // Used when threshold is omitted.
  double threshold = 0.05;
  if (!args::to_size(v[1], "reference_size", size)) return nullptr;
  if (v[2] && !args::to_threshold(v[2], "threshold", threshold)) return nullptr;
  Callbacks callbacks(v[3], v[4], nullptr);
  auto sources = convert::sources_from_any(v[0]);
  // Sources that fail to convert, or that hold an empty frame, end the call before the engine
  // runs.
  if (!sources || !convert::refuse_empty_frames(*sources)) return nullptr;

  using Culled = core::Result<core::focus::CullResult>;
  auto culled = bridge::with_hooks(callbacks, [&](const Hooks& hooks) -> Culled {
    // The working-size check runs inside the hooks region, with the lock released, since it may
    // read a file header.
    if (auto fits = working_size_fits(*sources, size); !fits) return std::move(fits).error();
    return core::focus::cull_unfocused(*sources, size.first, size.second, hooks, threshold);
  });
  if (!culled) return nullptr;

  // Both lists have one slot per entry and are filled by index; on a failed float, the partly
  // filled lists are released by their Refs.
  const auto n = static_cast<Py_ssize_t>(culled->entries.size());
  Ref scores = Ref::steal(PyList_New(n));
  Ref kept = Ref::steal(PyList_New(n));
  if (!scores || !kept) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto& entry = culled->entries[static_cast<std::size_t>(i)];
    PyObject* score = PyFloat_FromDouble(entry.score);
    if (score == nullptr) return nullptr;
    PyList_SetItem(scores.get(), i, score);
    PyList_SetItem(kept.get(), i, new_bool(entry.kept));
  }
  Ref threshold_out = Ref::steal(PyFloat_FromDouble(culled->threshold));
  Ref rejected = Ref::steal(PyLong_FromSize_t(culled->rejected));
  if (!threshold_out || !rejected) return nullptr;
  // Result shape: (scores, kept flags, threshold, rejected count).
  return PyTuple_Pack(4, scores.get(), kept.get(), threshold_out.get(), rejected.get());
}

PyObject* align_images_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kAlignParams)];
  if (!args::bind(kAlign, args, nargs, kwnames, v)) return nullptr;
  Pair size;
  // Defaults for omitted arguments: frame 0 as reference, a minimum shift of 5.0 and a workers
  // count of 0.
  std::size_t reference = 0;
  core::align::AlignOptions options;
  options.min_shift = 5.0f;
  options.workers = 0;
  if (!args::to_size(v[1], "reference_size", size)) return nullptr;
  if (v[2] && !args::to_int(v[2], reference)) return nullptr;
  if (v[3] && !args::to_bool(v[3], options.global_align)) return nullptr;
  if (v[4] && !args::to_bool(v[4], options.constraints.no_rotation)) return nullptr;
  if (v[5] && !args::to_bool(v[5], options.constraints.no_scale)) return nullptr;
  if (v[6] && !args::to_bool(v[6], options.constraints.no_shear)) return nullptr;
  if (v[7] && !args::to_bool(v[7], options.constraints.no_translation)) return nullptr;
  if (v[8] && !args::to_bool(v[8], options.full_res)) return nullptr;
  if (v[9] && !args::to_min_shift(v[9], options.min_shift)) return nullptr;
  if (v[10] && !args::to_int(v[10], options.workers)) return nullptr;
  Callbacks callbacks(v[11], v[12], nullptr);
  auto sources = convert::sources_from_any(v[0]);
  if (!sources) return nullptr;

  const std::size_t n = sources->size();
  // Checked before the empty-frame test; with 3 sources, reference 3 raises ValueError with the
  // engine's out-of-range text.
  if (reference >= n) {
    raise_text(PyExc_ValueError,
               core::config::reference_out_of_range(std::uint64_t{reference}, n));
    return nullptr;
  }
  if (!convert::refuse_empty_frames(*sources)) return nullptr;

  using Warps = core::Result<std::vector<core::Affine>>;
  auto warps = bridge::with_hooks(callbacks, [&](const Hooks& hooks) -> Warps {
    if (auto fits = working_size_fits(*sources, size); !fits) return std::move(fits).error();
    return core::align::align_images(*sources, size.first, size.second, reference, options, hooks);
  });
  if (!warps) return nullptr;
  return convert::affines_to_py(*warps);
}

PyObject* stack_images_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kStackParams)];
  if (!args::bind(kStack, args, nargs, kwnames, v)) return nullptr;
  core::stack::StackParams params;
  // Default when workers is omitted.
  params.workers = 3;
  std::optional<Pair> canvas;
  if (!args::to_levels(v[2], params.levels)) return nullptr;
  if (!args::to_sharpness(v[3], params.sharpness)) return nullptr;
  // An omitted or None canvas_size leaves canvas empty, so params.canvas_size stays unset; emplace
  // makes the Pair the conversion writes into.
  if (v[4] && !Py_IsNone(v[4]) && !args::to_size(v[4], "canvas_size", canvas.emplace())) {
    return nullptr;
  }
  if (v[5] && !args::to_bool(v[5], params.no_fill)) return nullptr;
  if (v[6] && !args::to_int(v[6], params.workers)) return nullptr;
  if (canvas) params.canvas_size = core::Size{canvas->first, canvas->second};
  Callbacks callbacks(v[7], v[8], nullptr);
  auto sources = convert::sources_from_any(v[0]);
  if (!sources) return nullptr;
  // Warps are converted with WarpEntries::Finite, and their count must match the sources before
  // any frame is examined.
  auto warps = convert::affines_from_any(v[1], convert::WarpEntries::Finite);
  if (!warps) return nullptr;
  if (!check_warp_count(warps->size(), sources->size())) return nullptr;
  if (!convert::refuse_empty_frames(*sources)) return nullptr;

  auto fused = bridge::with_hooks(callbacks, [&](const Hooks& hooks) {
    return core::stack::stack_images(*sources, *warps, params, hooks);
  });
  if (!fused) return nullptr;
  return convert::image_to_py(*fused);
}

PyObject* slab_images_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[std::size(kSlabParams)];
  if (!args::bind(kSlab, args, nargs, kwnames, v)) return nullptr;
  std::size_t slab_size = 0;
  std::size_t overlap = 0;
  core::stack::StackParams params;
  // Default when workers is omitted; unlike stacking, slabbing requires canvas_size.
  params.workers = 3;
  Pair canvas;
  bool only_slab = false;
  bool recursive = false;
  if (!args::to_int(v[2], slab_size)) return nullptr;
  if (!args::to_int(v[3], overlap)) return nullptr;
  if (!args::to_levels(v[4], params.levels)) return nullptr;
  if (!args::to_sharpness(v[5], params.sharpness)) return nullptr;
  if (!args::to_size(v[6], "canvas_size", canvas)) return nullptr;
  if (v[7] && !args::to_bool(v[7], params.no_fill)) return nullptr;
  if (v[8] && !args::to_int(v[8], params.workers)) return nullptr;
  if (v[9] && !args::to_bool(v[9], only_slab)) return nullptr;
  if (v[10] && !args::to_bool(v[10], recursive)) return nullptr;
  params.canvas_size = core::Size{canvas.first, canvas.second};
  // The on_slab callback is wired through as the third callback.
  Callbacks callbacks(v[12], v[13], v[11]);
  auto sources = convert::sources_from_any(v[0]);
  if (!sources) return nullptr;
  auto warps = convert::affines_from_any(v[1], convert::WarpEntries::Finite);
  if (!warps) return nullptr;
  // A slab_size of 0 or 1 is refused before any engine call.
  if (slab_size < 2) {
    PyErr_SetString(PyExc_ValueError, core::config::kSlabSizeTooSmall);
    return nullptr;
  }
  if (!check_warp_count(warps->size(), sources->size())) return nullptr;
  if (!convert::refuse_empty_frames(*sources)) return nullptr;

  auto outcome = bridge::with_hooks(callbacks, [&](const Hooks& hooks) {
    return core::stack::slab_images(*sources, *warps, slab_size, overlap, params, only_slab,
                                    recursive, hooks);
  });
  if (!outcome) return nullptr;
  // The outcome holds either one fused image or a list of slabs; a null image() means the slab
  // list is present.
  if (const auto* image = outcome->image()) return convert::image_to_py(image->image);
  return convert::images_to_py(outcome->slabs()->images);
}

}  // namespace tessaplane_py::pipeline
