#include "config.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "affine.hpp"
#include "align.hpp"
#include "cv.hpp"
#include "focus.hpp"
#include "pool.hpp"
#include "pyramid.hpp"
#include "stack.hpp"

namespace tessaplane_core::config {

namespace {

// A stage's own progress 0..1 mapped into its band [base, base + span] of the
// run; stop is the caller's, on_slab only where the stage may deliver slabs.
Hooks scaled(const Hooks& caller, double base, double span, bool with_slabs) {
  Hooks h;
  if (caller.progress) {
    h.progress = [&caller, base, span](double f, Stage stage, std::string_view message) {
      caller.progress(f * span + base, stage, message);
    };
  }
  if (caller.stop) h.stop = [&caller] { return caller.stop(); };
  if (with_slabs && caller.on_slab) {
    h.on_slab = [&caller](std::string_view name, const ImageBuf& image) {
      caller.on_slab(name, image);
    };
  }
  return h;
}

// How many bytes of decoded files alignment may hand on to the fusion.
constexpr std::size_t kHandOverBytes = std::size_t{96} << 20;

// Every fusion loads its frames at the working size, also when culling has
// dropped the frame that set it: the warps are made for that size. The
// depth is the first kept frame's; a culled frame decides nothing. Once
// culling or alignment has decoded every frame without fault, the first
// kept file's header tells the depth its decode gave; otherwise that file is
// decoded here, so that a file which cannot be decoded fails before fusion,
// but only once its header has shown that the fusion's canvas can be held.
Result<stack::SourceFormat> fusion_format(const Source& first_kept, Size working, bool decoded,
                                          Size canvas) {
  if (const Path* path = first_kept.file(); path && decoded) {
    auto header = image_source::probe_file(*path);
    if (!header) return Error(std::move(header).error());
    return stack::SourceFormat{working, header->depth};
  }
  auto format = stack::source_format(first_kept, canvas);
  if (!format) return std::move(format).error();
  return stack::SourceFormat{working, format->depth};
}

}  // namespace

std::string need_two_images(std::size_t got) {
  return "Need at least 2 images, got " + std::to_string(got) + ".";
}

std::string need_two_images_in(const Path& folder, std::size_t found) {
  return "Need at least 2 images in " + image_source::in_quotes(folder.native()) + ", found " +
         std::to_string(found) + ".";
}

namespace {
std::string out_of_range(const std::string& reference, std::size_t count) {
  return "reference " + reference + " is out of range (0\u2013" + std::to_string(count - 1) + ").";
}
}  // namespace

std::string reference_out_of_range(std::int64_t reference, std::size_t count) {
  return out_of_range(std::to_string(reference), count);
}

std::string reference_out_of_range(std::uint64_t reference, std::size_t count) {
  return out_of_range(std::to_string(reference), count);
}

Result<void> check_slab(const SlabSettings& slab) {
  if (slab.size < 2) return Error::message(kSlabSizeTooSmall);
  if (slab.overlap >= slab.size) {
    return Error::message("Slab OVERLAP must be >= 0 and < SIZE (" + std::to_string(slab.size) + ").");
  }
  return {};
}

std::string levels_refused(std::string_view name, std::string_view given) {
  return std::string(name) + " expects at most " + std::to_string(pyramid::kMaxLevels) +
         ", got " + std::string(given);
}

std::string sharpness_refused(std::string_view name, std::string_view given) {
  return std::string(name) + " expects a number from 0 to " +
         hooks::fixed(stack::kMaxSharpness, 2) + ", got " + std::string(given);
}

bool threshold_fits(double threshold) noexcept { return !std::isnan(threshold); }

std::string threshold_refused(std::string_view name, std::string_view given) {
  return std::string(name) + " expects a number other than NaN, got " + std::string(given);
}

Result<Resolved> resolve_images(const Images& images) {
  Resolved out;
  if (const auto* folder = std::get_if<Folder>(&images)) {
    auto listed = image_source::list_folder(folder->path);
    if (!listed) return Error(std::move(listed).error());
    if (listed->size() < 2) {
      return Error::message(need_two_images_in(folder->path, listed->size()));
    }
    out.sources.reserve(listed->size());
    for (auto& p : *listed) out.sources.push_back(Source::path(std::move(p)));
  } else if (const auto* files = std::get_if<Files>(&images)) {
    if (files->paths.size() < 2) return Error::message(need_two_images(files->paths.size()));
    out.sources.reserve(files->paths.size());
    for (const auto& p : files->paths) out.sources.push_back(Source::path(p));
  } else {
    const auto& buffers = std::get<Buffers>(images);
    if (buffers.images.size() < 2) return Error::message(need_two_images(buffers.images.size()));
    out.sources.reserve(buffers.images.size());
    for (const auto& img : buffers.images) out.sources.push_back(Source::array(img));
  }
  const Source& first = out.sources.front();
  if (const Path* path = first.file()) {
    auto header = image_source::probe_file(*path);
    if (!header) return Error(std::move(header).error());
    out.size = header->size;
    auto fits = image_source::check_working_size(*path, *header, out.size.width, out.size.height);
    if (!fits) return Error(std::move(fits).error());
  } else {
    out.size = first.image()->size();
  }
  return out;
}

Result<RunResult> run(const FocusStackConfig& config, const Hooks& hooks) {
  hooks.report(0.0, Stage::Loading, "Loading images...");
  auto resolved = resolve_images(config.images);
  if (!resolved) return std::move(resolved).error();
  std::vector<Source> sources = std::move(resolved->sources);
  const Size working = resolved->size;
  const std::size_t w = working.width, h = working.height;

  if (config.cull) {
    hooks.report(0.02, Stage::Culling, "Culling unfocused images...");
    auto culled = focus::cull_unfocused(sources, w, h, scaled(hooks, 0.02, 0.03, false), *config.cull);
    if (!culled) return std::move(culled).error();
    if (hooks.progress) {
      for (const auto& e : culled->entries) {
        hooks.progress(0.02, Stage::Culling,
                       std::string("  [") + (e.kept ? "keep" : "CULL") + "] " + e.label +
                           "  (score=" + hooks::fixed(e.score, 4) +
                           ", cutoff=" + hooks::fixed(culled->threshold, 4) + ")");
      }
    }
    const std::vector<std::size_t> kept = culled->kept_indices();
    hooks.report(0.05, Stage::Culling,
                 "Culled " + std::to_string(culled->rejected) + "/" +
                     std::to_string(culled->entries.size()) + " image(s); " +
                     std::to_string(kept.size()) + " frame(s) remaining.");
    std::vector<Source> survivors;
    survivors.reserve(kept.size());
    for (std::size_t i : kept) survivors.push_back(sources[i]);
    sources = std::move(survivors);
  }

  const std::size_t n = sources.size();
  // Culling and alignment each decode every frame, and fail on the first
  // that cannot be.
  const bool every_frame_decoded = config.cull.has_value() || !config.no_align;
  std::size_t reference = n / 2;
  if (config.reference >= 0) {
    if (static_cast<std::uint64_t>(config.reference) >= n) {
      return Error::message(reference_out_of_range(config.reference, n));
    }
    reference = static_cast<std::size_t>(config.reference);
  }

  const std::size_t levels = config.levels != 0 ? config.levels : pyramid::auto_levels(std::min(w, h));

  // The fusion's first frames wait for OpenCV's Lab tables, a few tenths of
  // a second of one thread's work: it is done on the pool during alignment.
  pool::Ahead<bool> lab_tables;
  lab_tables.start([] {
    cv::prepare_lab_tables();
    return true;
  });

  // Alignment decodes every file; the first few it passes on, so that the
  // fusion's first frames are not decoded a second time. The memory they
  // hold is bounded and given back as the fusion takes them.
  image_source::DecodedFiles decoded(
      config.no_align ? std::span<const Source>() : std::span<const Source>(sources), w, h,
      kHandOverBytes);

  std::vector<Affine> warps;
  if (config.no_align) {
    hooks.report(0.08, Stage::Aligning, "Skipping alignment.");
    warps = affine::identities(n);
  } else {
    hooks.report(0.08, Stage::Aligning,
                 std::string("Aligning (") + (config.global_align ? "global" : "neighbour-chained") +
                     ", reference image " + std::to_string(reference + 1) + ")...");
    align::AlignOptions options;
    options.workers = config.workers;
    options.min_shift = config.min_shift;
    options.constraints = {config.no_rotation, config.no_scale, config.no_shear, config.no_translation};
    options.global_align = config.global_align;
    options.full_res = config.full_res;
    options.hand_over = &decoded;
    auto aligned = align::align_images(sources, w, h, reference, options, scaled(hooks, 0.08, 0.22, false));
    if (!aligned) return std::move(aligned).error();
    warps = std::move(aligned).value();
  }

  stack::Canvas canvas = stack::compute_canvas(warps, w, h, config.keep_size, config.crop);

  stack::StackParams params;
  params.canvas_size = Size{canvas.width, canvas.height};
  params.levels = levels;
  params.workers = config.workers;
  params.sharpness = config.sharpness;
  params.no_fill = config.no_fill;
  params.decoded = &decoded;
  const Hooks fusion_hooks = scaled(hooks, 0.3, 0.65, true);

  RunResult result;
  if (config.slab) {
    if (auto checked = check_slab(*config.slab); !checked) return std::move(checked).error();
    const auto [size, overlap] = *config.slab;
    hooks.report(0.3, Stage::Slabbing, "Slabbing...");
    auto format = fusion_format(sources.front(), working, every_frame_decoded, *params.canvas_size);
    if (!format) return std::move(format).error();
    params.source = *format;
    auto outcome = stack::slab_images(sources, canvas.warps, size, overlap, params, config.only_slab,
                                      config.recursive_slab && !config.only_slab, fusion_hooks);
    if (!outcome) return std::move(outcome).error();
    if (auto* image = outcome->image()) {
      result.image = std::move(image->image);
    } else {
      result.slabs = std::move(outcome->slabs()->images);
    }
  } else {
    hooks.report(0.3, Stage::Stacking, "Stacking...");
    auto format = fusion_format(sources.front(), working, every_frame_decoded, *params.canvas_size);
    if (!format) return std::move(format).error();
    params.source = *format;
    auto fused = stack::stack_images(sources, canvas.warps, params, fusion_hooks);
    if (!fused) return std::move(fused).error();
    result.image = std::move(fused).value();
  }

  hooks.report(1.0, Stage::Complete, "Complete");
  return result;
}

}  // namespace tessaplane_core::config
