// The extension module's face: its init function, the execution step that
// fills the module, and the direct functions, each a thin wrapper around one
// engine operation. They keep the interpreter lock, but for cli_main, which
// runs a whole command, and for the file work of read_image and write_image:
// each of these is one stay in the engine (see bridge::EngineStay).
#include "py.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "bridge.hpp"
#include "cli.hpp"
#include "convert.hpp"
#include "cv.hpp"
#include "image_source.hpp"
#include "pipeline.hpp"
#include "pyramid.hpp"
#include "stack.hpp"
#include "streamer.hpp"

namespace tessaplane_py {

namespace {

namespace core = tessaplane_core;
namespace image_source = tessaplane_core::image_source;
using args::Pair;
using args::Signature;
using convert::Path;

// ---- direct functions ----------------------------------------------------------

constexpr const char* kFolderParams[] = {"folder"};
constexpr Signature kListImageFiles{"list_image_files", kFolderParams, 1};

PyObject* list_image_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!args::bind(kListImageFiles, args, nargs, kwnames, v)) return nullptr;
  Path folder;
  if (!convert::path_from_str(v[0], folder)) return nullptr;
  auto listed = image_source::list_folder(folder);
  if (!listed) return bridge::to_py_err(listed.error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(listed->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    PyObject* text = convert::path_to_py((*listed)[i]);
    if (text == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kProbeSize{"probe_size", kPathParams, 1};

PyObject* probe_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!args::bind(kProbeSize, args, nargs, kwnames, v)) return nullptr;
  Path path;
  if (!convert::path_from_str(v[0], path)) return nullptr;
  auto size = image_source::image_size(path);
  if (!size) return bridge::to_py_err(size.error());
  Ref width = Ref::steal(PyLong_FromSize_t(size->width));
  Ref height = Ref::steal(PyLong_FromSize_t(size->height));
  if (!width || !height) return nullptr;
  return PyTuple_Pack(2, width.get(), height.get());
}

constexpr Signature kReadImage{"read_image", kPathParams, 1};

PyObject* read_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!args::bind(kReadImage, args, nargs, kwnames, v)) return nullptr;
  Path path;
  if (!convert::path_from_str(v[0], path)) return nullptr;
  // The file work lets other threads run (a GUI or a camera thread would
  // stop for the whole decoding otherwise); the array is made with the lock.
  auto image = bridge::in_engine([&] { return image_source::load_file(path); });
  if (!image) return bridge::to_py_err(image.error());
  return convert::image_to_py(*image);
}

constexpr const char* kWriteParams[] = {"image", "path", "quality"};
constexpr Signature kWriteImage{"write_image", kWriteParams, 2};

PyObject* write_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[3];
  if (!args::bind(kWriteImage, args, nargs, kwnames, v)) return nullptr;
  Path path;
  std::uint8_t quality = 95;
  if (!convert::path_from_str(v[1], path)) return nullptr;
  if (v[2] && !args::to_int(v[2], quality)) return nullptr;
  auto image = convert::image_buf_from_any(v[0]);
  if (!image) return nullptr;
  // The frame is a copy by now, so the encoding touches no Python object.
  auto saved =
      bridge::in_engine([&] { return image_source::save_image(*image, path, quality); });
  if (!saved) return bridge::to_py_err(saved.error());
  Py_RETURN_NONE;
}

constexpr const char* kLevelsParams[] = {"shape", "max_levels"};
constexpr Signature kComputeLevels{"compute_levels", kLevelsParams, 1};

PyObject* compute_levels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!args::bind(kComputeLevels, args, nargs, kwnames, v)) return nullptr;
  Pair shape;
  std::size_t max_levels = 6;
  if (!args::to_pair(v[0], shape)) return nullptr;
  if (v[1] && !args::to_int(v[1], max_levels)) return nullptr;
  // One level per halving while the smaller side stays at least 17 pixels.
  std::size_t m = std::min(shape.first, shape.second);
  std::size_t n = 0;
  if (m >= 17 && max_levels > 0) {
    while (true) {
      ++n;
      if (m < 34) break;
      m /= 2;
      if (n >= max_levels) break;
    }
  }
  return PyLong_FromSize_t(n);
}

// The pyramid and region primitives filter their input, which OpenCV cannot
// do to an image without samples.
std::optional<core::Img<float>> plane_from_any(PyObject* obj) {
  auto image = convert::mat_from_any(obj);
  if (image && (image->rows == 0 || image->cols == 0)) {
    PyErr_Format(PyExc_ValueError, "image has no pixels: shape (%zu, %zu)", image->rows,
                 image->cols);
    return std::nullopt;
  }
  return image;
}

constexpr const char* kImageParams[] = {"image"};
constexpr Signature kReduce{"reduce", kImageParams, 1};

PyObject* reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!args::bind(kReduce, args, nargs, kwnames, v)) return nullptr;
  auto image = plane_from_any(v[0]);
  if (!image) return nullptr;
  return convert::mat_to_py(core::pyramid::reduce(*image));
}

constexpr const char* kExpandParams[] = {"image", "target_shape"};
constexpr Signature kExpand{"expand", kExpandParams, 2};

PyObject* expand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!args::bind(kExpand, args, nargs, kwnames, v)) return nullptr;
  Pair target;
  if (!args::to_shape(v[1], "target_shape", target)) return nullptr;
  auto image = plane_from_any(v[0]);
  if (!image) return nullptr;
  // The engine's expand only doubles; a larger target would have it read
  // past its buffer.
  if (target.first > 2 * image->rows || target.second > 2 * image->cols) {
    PyErr_Format(PyExc_ValueError,
                 "target shape (%zu, %zu) exceeds twice the image shape (%zu, %zu)", target.first,
                 target.second, image->rows, image->cols);
    return nullptr;
  }
  return convert::mat_to_py(core::pyramid::expand(*image, target.first, target.second));
}

// The three region measures share their shape: a plane, then a window.
constexpr const char* kLevelWindowParams[] = {"level", "window"};
constexpr const char* kImageWindowParams[] = {"image", "window"};
constexpr Signature kRegionEnergy{"region_energy", kLevelWindowParams, 1};
constexpr Signature kRegionDeviation{"region_deviation", kImageWindowParams, 1};
constexpr Signature kRegionEntropy{"region_entropy", kImageWindowParams, 1};

// The largest window a region measure takes on an image: twice its larger
// side, one period of the mirrored border. A wider window only goes round
// the image again, at a cost that grows with it and with running sums that
// lose the result; windows up to the fusion's own 8 stay allowed on the
// smallest images, where the fusion applies them too.
std::size_t largest_window(const core::Img<float>& image) {
  constexpr std::size_t kOpenCvMax = std::numeric_limits<int>::max();
  const std::size_t side = std::max(image.rows, image.cols);
  const std::size_t twice = side > kOpenCvMax / 2 ? kOpenCvMax : 2 * side;
  return std::max<std::size_t>(twice, 8);
}

template <class Measure>
PyObject* region_measure(const Signature& sig, std::size_t default_window, Measure measure,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!args::bind(sig, args, nargs, kwnames, v)) return nullptr;
  std::size_t window = default_window;
  if (v[1] && !args::to_int(v[1], window)) return nullptr;
  auto image = plane_from_any(v[0]);
  if (!image) return nullptr;
  const std::size_t largest = largest_window(*image);
  if (window == 0 || window > largest) {
    PyErr_Format(PyExc_ValueError,
                 "expected a window from 1 to %zu for an image of shape (%zu, %zu), got %zu",
                 largest, image->rows, image->cols, window);
    return nullptr;
  }
  return convert::mat_to_py(measure(*image, window));
}

PyObject* region_energy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return region_measure(
      kRegionEnergy, 3,
      [](const core::Img<float>& level, std::size_t window) {
        return core::cv::sqr_box_filter(level, window, window, core::cv::Border::Reflect);
      },
      args, nargs, kwnames);
}

PyObject* region_deviation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return region_measure(
      kRegionDeviation, 3,
      [](const core::Img<float>& image, std::size_t window) {
        return core::pyramid::region_deviation(image, window);
      },
      args, nargs, kwnames);
}

PyObject* region_entropy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return region_measure(
      kRegionEntropy, 8,
      [](const core::Img<float>& image, std::size_t window) {
        return core::pyramid::region_entropy(image, window);
      },
      args, nargs, kwnames);
}

constexpr const char* kCanvasParams[] = {"warps", "src_size", "keep_size", "crop"};
constexpr Signature kComputeCanvas{"compute_canvas_py", kCanvasParams, 2};

PyObject* compute_canvas_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[4];
  if (!args::bind(kComputeCanvas, args, nargs, kwnames, v)) return nullptr;
  Pair src;
  bool keep_size = false;
  bool crop = false;
  // A pure computation: any warp and any size an image can have. A fusion
  // refuses the non-finite warps, and the canvases, that it cannot make.
  if (!args::to_computed_size(v[1], "src_size", src)) return nullptr;
  if (v[2] && !args::to_bool(v[2], keep_size)) return nullptr;
  if (v[3] && !args::to_bool(v[3], crop)) return nullptr;
  auto warps = convert::affines_from_any(v[0], convert::WarpEntries::Any);
  if (!warps) return nullptr;
  const core::stack::Canvas canvas =
      core::stack::compute_canvas(*warps, src.first, src.second, keep_size, crop);
  Ref width = Ref::steal(PyLong_FromSize_t(canvas.width));
  Ref height = Ref::steal(PyLong_FromSize_t(canvas.height));
  if (!width || !height) return nullptr;
  Ref size = Ref::steal(PyTuple_Pack(2, width.get(), height.get()));
  if (!size) return nullptr;
  Ref list = Ref::steal(convert::affines_to_py(canvas.warps));
  if (!list) return nullptr;
  return PyTuple_Pack(2, size.get(), list.get());
}

constexpr const char* kArgvParams[] = {"argv"};
constexpr Signature kCliMain{"cli_main", kArgvParams, 1};

// The command's arguments: a sequence of str, read by iteration. A str is
// itself a sequence of str, so it is refused rather than split into one
// argument per character.
bool arguments_from_any(PyObject* argv, std::vector<std::string>& out) {
  if (PyUnicode_Check(argv)) {
    PyErr_SetString(PyExc_TypeError, "argv must be a sequence of str, not a str");
    return false;
  }
  if (!PySequence_Check(argv)) {
    raise_for_type(PyExc_TypeError, "argv must be a sequence of str, got ", argv);
    return false;
  }
  Ref it = Ref::steal(PyObject_GetIter(argv));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_for_type(PyExc_TypeError, "argv items must be str, got ", item.get());
      return false;
    }
    std::string text;
    if (!convert::os_text(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return !PyErr_Occurred();
}

PyObject* cli_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!args::bind(kCliMain, args, nargs, kwnames, v)) return nullptr;
  std::vector<std::string> arguments;
  if (!arguments_from_any(v[0], arguments)) return nullptr;
  // A whole command run, folder listing and file writing included: other
  // Python threads go on meanwhile. Besides the signals, the run stops when
  // the interpreter's exit comes to it.
  const int status = bridge::in_engine(
      [&] { return core::cli::run_cli(arguments, bridge::shutting_down_around); });
  return PyLong_FromLong(status);
}

// ---- module set-up ------------------------------------------------------------

template <bridge::FastCall F>
PyMethodDef method(const char* name, const char* doc) {
  return bridge::fastcall_method<F>(name, doc);
}

int add_image_extensions(PyObject* module) {
  const auto& exts = image_source::IMAGE_EXTENSIONS;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(exts.size())));
  if (!tuple) return -1;
  for (std::size_t i = 0; i < exts.size(); ++i) {
    PyObject* s =
        PyUnicode_FromStringAndSize(exts[i].data(), static_cast<Py_ssize_t>(exts[i].size()));
    if (s == nullptr) return -1;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), s);
  }
  return PyModule_AddObjectRef(module, "IMAGE_EXTENSIONS", tuple.get());
}

int exec_body(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // First: the rest may run Python code, which an exit that has begun on
  // this thread's account must not meet.
  if (!bridge::watch_exit()) return -1;
  // numpy is imported by the first call that converts an array
  // (numpy_api), not here: the command never needs it.
  // Made before any function can need it; not a module attribute.
  bridge::internal_error_type();

  static PyMethodDef functions[] = {
      method<list_image_files>("list_image_files", "list_image_files(folder)\n--\n\n"),
      method<probe_size>("probe_size", "probe_size(path)\n--\n\n"),
      method<read_image>("read_image",
                         "read_image(path)\n--\n\n"
                         "Read an image file as an RGB array at its native bit depth."),
      method<write_image>("write_image", "write_image(image, path, quality=95)\n--\n\n"),
      method<compute_levels>("compute_levels", "compute_levels(shape, max_levels=6)\n--\n\n"),
      method<reduce>("reduce", "reduce(image)\n--\n\n"),
      method<expand>("expand", "expand(image, target_shape)\n--\n\n"),
      method<region_energy>("region_energy", "region_energy(level, window=3)\n--\n\n"),
      method<region_deviation>("region_deviation", "region_deviation(image, window=3)\n--\n\n"),
      method<region_entropy>("region_entropy", "region_entropy(image, window=8)\n--\n\n"),
      method<compute_canvas_py>(
          "compute_canvas_py",
          "compute_canvas_py(warps, src_size, keep_size=False, crop=False)\n--\n\n"),
      method<pipeline::align_images_py>(
          "align_images_py",
          "align_images_py(images, reference_size, reference_idx=0, global_align=False, "
          "no_rotation=False, no_scale=False, no_shear=False, no_translation=False, "
          "full_res=False, min_shift=5.0, workers=0, progress=None, interrupt=None)\n--\n\n"),
      method<pipeline::stack_images_py>(
          "stack_images_py",
          "stack_images_py(images, warps, levels, sharpness, canvas_size=None, no_fill=False, "
          "workers=3, progress=None, interrupt=None)\n--\n\n"),
      method<pipeline::slab_images_py>(
          "slab_images_py",
          "slab_images_py(images, warps, slab_size, overlap, levels, sharpness, canvas_size, "
          "no_fill=False, workers=3, only_slab=False, recursive=False, on_slab=None, "
          "progress=None, interrupt=None)\n--\n\n"),
      method<pipeline::cull_scores>(
          "cull_scores",
          "cull_scores(images, reference_size, threshold=0.05, progress=None, interrupt=None)"
          "\n--\n\n"),
      method<pipeline::run_py>(
          "run_py", "run_py(config, progress=None, interrupt=None, on_slab=None)\n--\n\n"),
      method<cli_main>("cli_main", "cli_main(argv)\n--\n\n"),
      {nullptr, nullptr, 0, nullptr},
  };

  if (PyModule_AddStringConstant(module, "__version__", "2.0.0") < 0) return -1;
  if (PyModule_AddObjectRef(module, "Interrupted", bridge::interrupted_type()) < 0) return -1;
  if (add_image_extensions(module) < 0) return -1;
  if (PyModule_AddFunctions(module, functions) < 0) return -1;
  Ref streamer = Ref::steal(streamer::streamer_type());
  if (!streamer) return -1;
  if (PyModule_AddObjectRef(module, "StreamingFocusStacker", streamer.get()) < 0) return -1;
  return 0;
}

int exec_module(PyObject* module) noexcept {
  return bridge::guarded([&] { return exec_body(module); }, -1);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tessaplane_py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&tessaplane_py::module_def); }
