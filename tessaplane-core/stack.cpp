#include "stack.hpp"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "cv.hpp"
#include "pool.hpp"
#include "pyramid.hpp"

namespace tessaplane_core::stack {

namespace {

// Keeps subnormals alive for the lifetime of the guard on this thread. Any
// other library in the host process may have switched flush-to-zero or
// denormals-are-zero on for its threads, and our threads are shared.
class SubnormalGuard {
 public:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned kBits = 0x8040u;  // FTZ (bit 15) | DAZ (bit 6)
  SubnormalGuard() : saved_(_mm_getcsr() & kBits) {
    if (saved_ != 0) _mm_setcsr(_mm_getcsr() & ~kBits);
  }
  ~SubnormalGuard() {
    // Only the mode bits go back; exception flags raised meanwhile stay.
    if (saved_ != 0) _mm_setcsr(_mm_getcsr() | saved_);
  }

 private:
  unsigned saved_;
#elif defined(__aarch64__)
  static constexpr std::uint64_t kBits = (1ull << 24) | (1ull << 19);  // FZ | FZ16
  SubnormalGuard() : saved_(__builtin_aarch64_get_fpcr64() & kBits) {
    if (saved_ != 0) __builtin_aarch64_set_fpcr64(__builtin_aarch64_get_fpcr64() & ~kBits);
  }
  ~SubnormalGuard() {
    if (saved_ != 0) __builtin_aarch64_set_fpcr64(__builtin_aarch64_get_fpcr64() | saved_);
  }

 private:
  std::uint64_t saved_;
#else
  SubnormalGuard() = default;
#endif
 public:
  SubnormalGuard(const SubnormalGuard&) = delete;
  SubnormalGuard& operator=(const SubnormalGuard&) = delete;
};

using cv::Border;
using cv::Interpolation;
using U8 = Img<std::uint8_t>;
using U16 = Img<std::uint16_t>;
using F32 = Img<float>;

// Explicit comparisons: a NaN or out-of-range float cast to an integer is
// undefined behaviour.
template <class T>
T clamp_truncate(float v, float max) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > max) return static_cast<T>(max);
  return static_cast<T>(v);
}

F32 to_f32(const U8& img) {
  F32 out(mat::Samples<float>(img.data.begin(), img.data.end()), img.rows, img.cols, img.channels);
  return out;
}

F32 to_f32(const U16& img) {
  F32 out(mat::Samples<float>(img.data.begin(), img.data.end()), img.rows, img.cols, img.channels);
  return out;
}

U16 to_u16(const F32& img) {
  U16 out = U16::zeros(img.rows, img.cols, img.channels);
  const std::size_t n = img.data.size();
  for (std::size_t i = 0; i < n; ++i) out.data[i] = clamp_truncate<std::uint16_t>(img.data[i], 65535.0f);
  return out;
}

// The 8-bit input of the lightness conversion of a 16-bit frame.
U8 lightness_input_16(const F32& colour) {
  const float factor = 255.0f / 65535.0f;
  U8 out = U8::zeros(colour.rows, colour.cols, colour.channels);
  const std::size_t n = colour.data.size();
  for (std::size_t i = 0; i < n; ++i) {
    out.data[i] = clamp_truncate<std::uint8_t>(colour.data[i] * factor, 255.0f);
  }
  return out;
}

// Any rotation, scale or shear beyond 1e-4 is resampled bicubically, a pure
// translation bilinearly. NaN never exceeds.
Interpolation interpolation_for(const Affine& w) {
  const float t = 1e-4f;
  const bool big = std::fabs(w.a - 1.0f) > t || std::fabs(w.b) > t || std::fabs(w.c) > t ||
                   std::fabs(w.d - 1.0f) > t;
  return big ? Interpolation::Cubic : Interpolation::Linear;
}

void check_depth(unsigned depth) {
  if (depth != 8 && depth != 16) {
    programming_error("fusion depth must be 8 or 16, got " + std::to_string(depth));
  }
}

// Slot addition: an absent slot takes the image itself; a present one adds it
// sample by sample over the shorter of the two.
void slot_add(std::optional<F32>& slot, F32&& img) {
  if (!slot) {
    slot.emplace(std::move(img));
    return;
  }
  const std::size_t n = std::min(slot->data.size(), img.data.size());
  float* __restrict a = slot->data.data();
  const float* __restrict b = img.data.data();
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
}

// The band times its per-pixel weight, added into the slot (or stored).
void slot_add_weighted(std::optional<F32>& slot, const F32& band, const F32& weight) {
  const std::size_t ch = band.channels;
  const std::size_t pixels = weight.data.size();
  const float* __restrict w = weight.data.data();
  const float* __restrict c = band.data.data();
  if (!slot) {
    F32 out = F32::zeros(band.rows, band.cols, ch);
    float* __restrict o = out.data.data();
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t k = 0; k < ch; ++k) o[p * ch + k] = c[p * ch + k] * w[p];
    }
    slot.emplace(std::move(out));
    return;
  }
  // Same products as building the weighted band first, without the buffer.
  const std::size_t n = std::min(slot->data.size(), band.data.size());
  float* __restrict o = slot->data.data();
  const std::size_t whole = std::min(pixels, n / std::max<std::size_t>(ch, 1));
  if (ch == 3) {
    for (std::size_t p = 0; p < whole; ++p) {
      o[3 * p] += c[3 * p] * w[p];
      o[3 * p + 1] += c[3 * p + 1] * w[p];
      o[3 * p + 2] += c[3 * p + 2] * w[p];
    }
  } else {
    for (std::size_t p = 0; p < whole; ++p) {
      for (std::size_t k = 0; k < ch; ++k) o[p * ch + k] += c[p * ch + k] * w[p];
    }
  }
  for (std::size_t i = whole * ch; i < n; ++i) o[i] += c[i] * w[i / ch];
}

// 0.5 x (deviation over 3x3 + entropy over 8x8) of the residual lightness.
F32 residual_measure(const F32& level) {
  F32 m = pyramid::region_deviation(level, 3);
  const F32 e = pyramid::region_entropy(level, 8);
  const std::size_t n = m.data.size();
  for (std::size_t i = 0; i < n; ++i) m.data[i] = 0.5f * (m.data[i] + e.data[i]);
  return m;
}

void check_level(const F32& ws, const F32& sw, const F32& sp) {
  if (ws.channels != 1 || ws.rows != sw.rows || ws.cols != sw.cols || sp.rows != sw.rows ||
      sp.cols != sw.cols || sp.channels != sw.channels) {
    programming_error("fusion sums of one level differ in shape");
  }
}

// The log-confidence blend of the weighted and the plain mean for every
// pixel of one level, written to out (which may alias sw).
void normalise_into(const F32& ws, const F32& sw, const F32& sp, float n, float* out) {
  const float guard = 1e-40f;  // subnormal: keeps W positive where no weight landed
  const std::size_t ch = sw.channels;
  const std::size_t pixels = ws.data.size();
  for (std::size_t p = 0; p < pixels; ++p) {
    const float w = ws.data[p] + guard;
    float c = (log10f(w) + 20.0f) / 12.0f;
    if (c < 0.0f) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
    for (std::size_t k = 0; k < ch; ++k) {
      const std::size_t i = p * ch + k;
      out[i] = (1.0f - c) * (sp.data[i] / n) + c * (sw.data[i] / w);
    }
  }
}

float frame_divisor(std::uint64_t frame_count) {
  return static_cast<float>(std::max<std::uint64_t>(frame_count, 1));
}

// levels, or the most a canvas of that size holds, with the report of the
// change when there is one.
std::pair<std::size_t, std::optional<std::string>> usable_levels(std::size_t levels, Size canvas) {
  const std::size_t most = pyramid::level_capacity(std::min(canvas.width, canvas.height));
  if (levels <= most) return {levels, std::nullopt};
  return {most, "Using " + std::to_string(most) + " pyramid levels, the most a " +
                    std::to_string(canvas.width) + "x" + std::to_string(canvas.height) +
                    " image holds."};
}

std::string slab_name(std::size_t layer, std::size_t position) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "slab_%zu_%03zu", layer, position);
  return buf;
}

// ---- the parallel driver ----

struct JobResult {
  std::size_t frames;
  Partial partial;
};
using Message = std::variant<JobResult, Error>;
using Channel = pool::Channel<Message>;

struct JobContext {
  std::span<const Source> sources;
  std::span<const Affine> warps;
  const StackParams& params;
  SourceFormat format;
  Size canvas;
  std::atomic<bool>& cancel;
};

// One fusion job over [start, end): sends exactly one message, or none when
// cancelled. The sender is the job's own, released however the job ends.
void fuse_chunk(Channel::Sender& tx, const JobContext& ctx, std::size_t start, std::size_t end) {
  SubnormalGuard guard;
  Partial p(ctx.params.levels);
  for (std::size_t i = start; i < end; ++i) {
    if (ctx.cancel.load(std::memory_order_relaxed)) return;
    auto frame = prepare_frame(ctx.sources[i], ctx.format.size, ctx.warps[i], ctx.canvas,
                               ctx.format.depth, ctx.params.no_fill);
    if (!frame) {
      tx.send(Message(std::in_place_type<Error>, Error(std::move(frame).error())));
      ctx.cancel.store(true, std::memory_order_relaxed);
      return;
    }
    add_frame(p, std::move(frame->colour), std::move(frame->lightness), ctx.params.levels,
              ctx.params.sharpness);
  }
  tx.send(Message(std::in_place_type<JobResult>, JobResult{end - start, std::move(p)}));
}

}  // namespace

// ---- Partial -----------------------------------------------------------

Partial::Partial(std::size_t levels) {
  if (levels >= weight_sums.max_size()) {
    programming_error("pyramid levels out of range: " + std::to_string(levels));
  }
  try {
    weight_sums.resize(levels + 1);
    weighted_sums.resize(levels + 1);
    plain_sums.resize(levels + 1);
  } catch (const std::bad_alloc&) {
    programming_error("pyramid levels out of range: " + std::to_string(levels));
  }
}

// ---- arithmetic --------------------------------------------------------

image_source::LoadResult<FrameInput> prepare_frame(const Source& source, Size load_size,
                                                   const Affine& warp, Size out_size,
                                                   unsigned depth, bool no_fill) {
  SubnormalGuard guard;
  check_depth(depth);
  const Interpolation interp = interpolation_for(warp);
  const Border border = no_fill ? Border::Constant : Border::Reflect;
  const bool skip_warp = warp.is_identity() && out_size == load_size;
  // An in-memory frame already at the load size is read in place: loading it
  // would only copy it (and, at 16 bits, round-trip it through float exactly).
  const ImageBuf* in_memory = source.image();
  const bool at_size = in_memory != nullptr && in_memory->size() == load_size;

  if (depth == 16) {
    F32 colour;
    if (at_size && in_memory->is_u16()) {
      const U16& img = *in_memory->u16();
      colour = skip_warp ? to_f32(img)
                         : to_f32(cv::warp_affine_u16(img, warp, out_size.width, out_size.height,
                                                      interp, border));
    } else {
      auto loaded = image_source::load_native_f32(source, load_size.width, load_size.height);
      if (!loaded) return std::move(loaded).error();
      if (skip_warp) {
        colour = std::move(*loaded);
      } else {
        const U16 img = to_u16(*loaded);
        *loaded = F32();
        colour = to_f32(
            cv::warp_affine_u16(img, warp, out_size.width, out_size.height, interp, border));
      }
    }
    F32 lightness = cv::rgb_to_lab_l_f32(lightness_input_16(colour));
    return FrameInput{std::move(colour), std::move(lightness)};
  }

  U8 owned;
  auto lent = image_source::u8_at(source, load_size.width, load_size.height, owned);
  if (!lent) return std::move(lent).error();
  const U8* img = *lent;
  if (!skip_warp) {
    owned = cv::warp_affine_u8(*img, warp, out_size.width, out_size.height, interp, border);
    img = &owned;
  }
  F32 lightness = cv::rgb_to_lab_l_f32(*img);
  return FrameInput{to_f32(*img), std::move(lightness)};
}

void accumulate_frame(std::span<std::optional<Img<float>>> weight_sums,
                      std::span<std::optional<Img<float>>> weighted_sums,
                      std::span<std::optional<Img<float>>> plain_sums, Img<float> colour,
                      Img<float> lightness, std::size_t levels, float sharpness) {
  SubnormalGuard guard;
  if (weight_sums.size() <= levels || weighted_sums.size() <= levels ||
      plain_sums.size() <= levels) {
    programming_error("fusion sums hold fewer slots than levels + 1");
  }
  if (lightness.channels != 1 || lightness.rows != colour.rows || lightness.cols != colour.cols) {
    programming_error("frame colour and lightness differ in size");
  }
  std::vector<F32> lp = pyramid::laplacian_pyramid(std::move(lightness), levels);
  std::vector<F32> cp = pyramid::laplacian_pyramid(std::move(colour), levels);
  for (std::size_t l = 0; l <= levels; ++l) {
    F32 w = l < levels ? cv::sqr_box_filter(lp[l], 3, 3, Border::Reflect) : residual_measure(lp[l]);
    lp[l] = F32();
    for (float& v : w.data) v = powf(v, sharpness);
    slot_add_weighted(weighted_sums[l], cp[l], w);
    slot_add(weight_sums[l], std::move(w));
    slot_add(plain_sums[l], std::move(cp[l]));
    cp[l] = F32();
  }
}

void add_frame(Partial& partial, Img<float> colour, Img<float> lightness, std::size_t levels,
               float sharpness) {
  accumulate_frame(partial.weight_sums, partial.weighted_sums, partial.plain_sums,
                   std::move(colour), std::move(lightness), levels, sharpness);
  ++partial.frame_count;
}

void merge(Partial& a, Partial&& b) {
  SubnormalGuard guard;
  const std::size_t n = a.weight_sums.size();
  if (b.weight_sums.size() < n || b.weighted_sums.size() < a.weighted_sums.size() ||
      b.plain_sums.size() < a.plain_sums.size()) {
    programming_error("merged fusion sums hold fewer levels than the accumulator");
  }
  auto merge_list = [](LevelSums& into, LevelSums& from) {
    for (std::size_t i = 0; i < into.size(); ++i) {
      if (!from[i]) continue;
      // b is dropped afterwards, so its image moves into an absent slot.
      slot_add(into[i], std::move(*from[i]));
      from[i].reset();
    }
  };
  merge_list(a.weight_sums, b.weight_sums);
  merge_list(a.weighted_sums, b.weighted_sums);
  merge_list(a.plain_sums, b.plain_sums);
  a.frame_count += b.frame_count;
}

std::optional<std::vector<Img<float>>> normalise(
    std::span<const std::optional<Img<float>>> weight_sums,
    std::span<const std::optional<Img<float>>> weighted_sums,
    std::span<const std::optional<Img<float>>> plain_sums, std::uint64_t frame_count) {
  SubnormalGuard guard;
  const std::size_t n = weight_sums.size();
  if (weighted_sums.size() != n || plain_sums.size() != n) {
    programming_error("fusion sum lists differ in length");
  }
  for (std::size_t l = 0; l < n; ++l) {
    if (!weight_sums[l] || !weighted_sums[l] || !plain_sums[l]) return std::nullopt;
  }
  const float divisor = frame_divisor(frame_count);
  std::vector<Img<float>> out;
  out.reserve(n);
  for (std::size_t l = 0; l < n; ++l) {
    const F32& sw = *weighted_sums[l];
    check_level(*weight_sums[l], sw, *plain_sums[l]);
    F32 level = F32::zeros(sw.rows, sw.cols, sw.channels);
    normalise_into(*weight_sums[l], sw, *plain_sums[l], divisor, level.data.data());
    out.push_back(std::move(level));
  }
  return out;
}

std::optional<std::vector<Img<float>>> normalise(Partial&& partial) {
  SubnormalGuard guard;
  const std::size_t n = partial.weight_sums.size();
  if (partial.weighted_sums.size() != n || partial.plain_sums.size() != n) {
    programming_error("fusion sum lists differ in length");
  }
  for (std::size_t l = 0; l < n; ++l) {
    if (!partial.weight_sums[l] || !partial.weighted_sums[l] || !partial.plain_sums[l]) {
      return std::nullopt;
    }
  }
  const float divisor = frame_divisor(partial.frame_count);
  std::vector<Img<float>> out;
  out.reserve(n);
  for (std::size_t l = 0; l < n; ++l) {
    F32& sw = *partial.weighted_sums[l];
    check_level(*partial.weight_sums[l], sw, *partial.plain_sums[l]);
    // Each output sample depends only on the weighted sum at its own index.
    normalise_into(*partial.weight_sums[l], sw, *partial.plain_sums[l], divisor, sw.data.data());
    out.push_back(std::move(sw));
    partial.weight_sums[l].reset();
    partial.weighted_sums[l].reset();
    partial.plain_sums[l].reset();
  }
  return out;
}

Img<float> collapse(const std::vector<Img<float>>& levels) {
  SubnormalGuard guard;
  return pyramid::reconstruct(levels);
}

ImageBuf to_output(const Img<float>& collapsed, unsigned depth) {
  SubnormalGuard guard;
  check_depth(depth);
  if (depth == 16) {
    U16 out = U16::zeros(collapsed.rows, collapsed.cols, collapsed.channels);
    for (std::size_t i = 0; i < collapsed.data.size(); ++i) {
      out.data[i] = clamp_truncate<std::uint16_t>(collapsed.data[i], 65535.0f);
    }
    return ImageBuf(std::move(out));
  }
  U8 out = U8::zeros(collapsed.rows, collapsed.cols, collapsed.channels);
  for (std::size_t i = 0; i < collapsed.data.size(); ++i) {
    out.data[i] = clamp_truncate<std::uint8_t>(collapsed.data[i], 255.0f);
  }
  return ImageBuf(std::move(out));
}

// ---- stacking driver ---------------------------------------------------

Result<SourceFormat> source_format(const Source& first) {
  if (const ImageBuf* img = first.image()) {
    return SourceFormat{img->size(), img->is_u16() ? 16u : 8u};
  }
  const image_source::Path& path = *first.file();
  unsigned depth = 8;
  {
    auto decoded = image_source::load_file(path);
    if (!decoded) return Error(std::move(decoded).error());
    depth = decoded->is_u16() ? 16u : 8u;
  }
  auto size = image_source::image_size(path);
  if (!size) return Error(std::move(size).error());
  return SourceFormat{*size, depth};
}

std::size_t worker_count(std::size_t requested, Size canvas, unsigned depth, std::size_t frames,
                         std::size_t processors) {
  std::size_t count = requested;
  if (count == 0) {
    const std::size_t cores = processors == 0 ? 4 : processors;
    const std::size_t per_pixel = depth == 16 ? 160 : 110;
    std::size_t cost = 0;
    if (__builtin_mul_overflow(canvas.width, canvas.height, &cost) ||
        __builtin_mul_overflow(cost, per_pixel, &cost)) {
      cost = std::numeric_limits<std::size_t>::max();
    }
    cost = std::max<std::size_t>(cost, 1);
    const std::size_t cap = std::max<std::size_t>((std::size_t{1} << 32) / cost, 1);
    count = std::min(cap, cores);
  }
  return std::min(count, frames);
}

Result<ImageBuf> stack_images(std::span<const Source> sources, std::span<const Affine> warps,
                              const StackParams& params, const Hooks& hooks) {
  // No guard over the whole call: hooks run under the caller's own modes;
  // merge, normalise, collapse and the output conversion guard themselves.
  if (warps.size() != sources.size()) {
    programming_error("stack_images needs one warp per source (" + std::to_string(sources.size()) +
                      " sources, " + std::to_string(warps.size()) + " warps)");
  }
  if (sources.empty()) programming_error("stack_images needs at least one source");

  SourceFormat format;
  if (params.source) {
    format = *params.source;
    check_depth(format.depth);
  } else {
    auto probed = source_format(sources.front());
    if (!probed) return std::move(probed).error();
    format = *probed;
  }
  const Size canvas = params.canvas_size.value_or(format.size);
  StackParams fusion = params;
  auto [usable, lowered] = usable_levels(params.levels, canvas);
  fusion.levels = usable;
  if (lowered) hooks.report(0.0, Stage::Stacking, *lowered);
  const std::size_t n = sources.size();
  const std::size_t workers =
      worker_count(params.workers, canvas, format.depth, n, pool::online_processors());
  hooks.report(0.0, Stage::Stacking, "Fusing (" + std::to_string(workers) + " workers)...");
  const std::size_t chunk = (n + workers - 1) / workers;

  std::atomic<bool> cancel{false};
  auto [tx, rx] = Channel::make();
  Partial acc(fusion.levels);
  std::optional<Error> kept;
  const JobContext ctx{sources, warps, fusion, format, canvas, cancel};
  {
    pool::TaskScope scope;
    // Leaving early (an exception on this thread) must not leave the jobs
    // working and queueing results: stop them before the scope waits.
    struct StopJobs {
      std::atomic<bool>& cancel;
      Channel::Receiver& rx;
      ~StopJobs() {
        cancel.store(true, std::memory_order_relaxed);
        rx.close();
      }
    } stop_jobs{cancel, rx};

    for (std::size_t start = 0; start < n; start += chunk) {
      const std::size_t end = std::min(start + chunk, n);
      scope.spawn([&ctx, start, end, sender = tx]() mutable {
        try {
          fuse_chunk(sender, ctx, start, end);
        } catch (...) {
          ctx.cancel.store(true, std::memory_order_relaxed);
          throw;
        }
      });
    }
    tx.release();

    std::size_t fused = 0;
    while (auto message = rx.recv()) {
      if (Error* e = std::get_if<Error>(&*message)) {
        cancel.store(true, std::memory_order_relaxed);
        kept.emplace(std::move(*e));
        break;
      }
      JobResult& r = std::get<JobResult>(*message);
      merge(acc, std::move(r.partial));
      fused += r.frames;
      hooks.report(static_cast<double>(fused) / static_cast<double>(n) * 0.7, Stage::Stacking,
                   "Fused image " + std::to_string(fused) + "/" + std::to_string(n));
      if (hooks.stop && hooks.stop()) {
        cancel.store(true, std::memory_order_relaxed);
        kept.emplace(Error::interrupted());
        break;
      }
    }
    rx.close();
    // A job's programming error surfaces here, once every job has ended.
    scope.wait();
  }
  if (kept) return std::move(*kept);

  auto levels = normalise(std::move(acc));
  if (!levels) programming_error("level accumulated");
  hooks.report(0.8, Stage::Stacking, "Reconstructing pyramid...");
  F32 collapsed = collapse(*levels);
  levels.reset();
  hooks.report(1.0, Stage::Stacking, "Stacking complete");
  return to_output(collapsed, format.depth);
}

// ---- canvas ------------------------------------------------------------

namespace {

struct Box {
  double min_x = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  // Comparisons with NaN are false, so a NaN coordinate never moves the box.
  void add(double x, double y) {
    if (x < min_x) min_x = x;
    if (x > max_x) max_x = x;
    if (y < min_y) min_y = y;
    if (y > max_y) max_y = y;
  }
};

// Adds the frame's four corners, (0, 0), (W, 0), (W, H), (0, H), to both
// boxes.
void add_corners(const Affine& w, double width, double height, Box& own, Box& all) {
  const double a = w.a, b = w.b, tx = w.tx, c = w.c, d = w.d, ty = w.ty;
  const double corners[4][2] = {{0.0, 0.0}, {width, 0.0}, {width, height}, {0.0, height}};
  for (const auto& p : corners) {
    const double x = a * p[0] + b * p[1] + tx;
    const double y = c * p[0] + d * p[1] + ty;
    own.add(x, y);
    all.add(x, y);
  }
}

// The extent rounded up; a negative, NaN or infinite extent counts as 0.
std::size_t extent_size(double extent) {
  if (!(extent > 0.0) || !std::isfinite(extent)) return 1;
  const double up = std::ceil(extent);
  if (up >= 18446744073709551615.0) return 1;
  return std::max<std::size_t>(static_cast<std::size_t>(up), 1);
}

}  // namespace

Canvas compute_canvas(std::span<const Affine> warps, std::size_t src_width,
                      std::size_t src_height, bool keep_size, bool crop) {
  if (keep_size) return Canvas{src_width, src_height, std::vector<Affine>(warps.begin(), warps.end())};

  const double width = static_cast<double>(src_width);
  const double height = static_cast<double>(src_height);
  std::vector<Box> frames;
  frames.reserve(warps.size());
  Box box;
  for (const Affine& w : warps) {
    frames.emplace_back();
    add_corners(w, width, height, frames.back(), box);
  }

  if (crop) {
    double lo_x = -std::numeric_limits<double>::infinity(), hi_x = std::numeric_limits<double>::infinity();
    double lo_y = lo_x, hi_y = hi_x;
    for (const Box& f : frames) {
      const double fx0 = f.min_x - box.min_x, fx1 = f.max_x - box.min_x;
      const double fy0 = f.min_y - box.min_y, fy1 = f.max_y - box.min_y;
      if (fx0 > lo_x) lo_x = fx0;
      if (fx1 < hi_x) hi_x = fx1;
      if (fy0 > lo_y) lo_y = fy0;
      if (fy1 < hi_y) hi_y = fy1;
    }
    if (hi_x > lo_x && hi_y > lo_y) {
      const double ux = box.min_x, uy = box.min_y;
      box.min_x = ux + lo_x;
      box.max_x = ux + hi_x;
      box.min_y = uy + lo_y;
      box.max_y = uy + hi_y;
    }
  }

  const float ox = static_cast<float>(box.min_x);
  const float oy = static_cast<float>(box.min_y);
  Canvas canvas;
  canvas.width = extent_size(box.max_x - box.min_x);
  canvas.height = extent_size(box.max_y - box.min_y);
  canvas.warps.reserve(warps.size());
  for (const Affine& w : warps) {
    Affine out = w;
    out.tx = w.tx - ox;
    out.ty = w.ty - oy;
    canvas.warps.push_back(out);
  }
  return canvas;
}

// ---- slabs -------------------------------------------------------------

std::vector<std::pair<std::size_t, std::size_t>> slab_ranges(std::size_t n, std::size_t slab_size,
                                                             std::size_t overlap) {
  const std::size_t step = slab_size > overlap ? slab_size - overlap : 1;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t s = 0;
  while (true) {
    const bool last = slab_size >= n - s;  // s + slab_size >= n, without overflow
    ranges.emplace_back(s, last ? n : s + slab_size);
    if (last) break;
    s += step;
    if (s >= n) break;
  }
  return ranges;
}

Result<SlabOutcome> slab_images(std::span<const Source> sources, std::span<const Affine> warps,
                                std::size_t slab_size, std::size_t overlap,
                                const StackParams& params, bool only_slab, bool recursive,
                                const Hooks& hooks) {
  if (warps.size() != sources.size()) {
    programming_error("slab_images needs one warp per source (" + std::to_string(sources.size()) +
                      " sources, " + std::to_string(warps.size()) + " warps)");
  }
  if (sources.empty()) programming_error("slab_images needs at least one source");

  // A slab fusion reports nothing itself but polls the caller's stop hook.
  Hooks slab_hooks;
  if (hooks.stop) slab_hooks.stop = [&hooks] { return hooks.stop(); };

  // Every fusion of the call loads its frames as the stack's first frame
  // dictates, whichever frame the slab starts at.
  StackParams slab_params = params;
  std::optional<SourceFormat> format = params.source;
  // Every fusion of the call has this canvas: the levels are settled, and
  // reported, once for all of them.
  if (params.canvas_size) {
    auto [usable, lowered] = usable_levels(params.levels, *params.canvas_size);
    slab_params.levels = usable;
    if (lowered) hooks.report(0.0, Stage::Slabbing, *lowered);
  }

  std::span<const Source> cur_sources = sources;
  std::span<const Affine> cur_warps = warps;
  std::vector<Source> layer_sources;
  std::vector<Affine> layer_warps;

  for (std::size_t layer = 1;; ++layer) {
    const std::size_t n = cur_sources.size();
    const auto ranges = slab_ranges(n, slab_size, overlap);
    const std::size_t count = ranges.size();
    hooks.report(0.0, Stage::Slabbing,
                 "Layer " + std::to_string(layer) + ": " + std::to_string(count) +
                     " slabs from " + std::to_string(n) + " images");

    std::vector<ImageBuf> images;
    images.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto [s, e] = ranges[k];
      const std::string name = slab_name(layer, k + 1);
      hooks.report(static_cast<double>(k) / static_cast<double>(count), Stage::Slabbing,
                   "Stacking " + name + " (images " + std::to_string(s + 1) + "\xE2\x80\x93" +
                       std::to_string(e) + ")");
      if (!format) {
        auto probed = source_format(cur_sources.front());
        if (!probed) return std::move(probed).error();
        format = *probed;
      }
      slab_params.source = format;
      auto fused = stack_images(cur_sources.subspan(s, e - s), cur_warps.subspan(s, e - s),
                                slab_params, slab_hooks);
      if (!fused) return std::move(fused).error();
      if (hooks.on_slab) hooks.on_slab(name, *fused);
      images.push_back(std::move(*fused));
      if (hooks.should_stop()) return Error::interrupted();
    }
    hooks.report(1.0, Stage::Slabbing, "Layer " + std::to_string(layer) + " complete");

    if (only_slab) return SlabOutcome{SlabOutcome::Slabs{std::move(images)}};
    if (images.size() == 1) return SlabOutcome{SlabOutcome::Image{std::move(images.front())}};

    // Slab images are at canvas size and depth: identity warps keep them in place.
    const std::size_t made = images.size();
    std::vector<Source> next;
    next.reserve(made);
    for (ImageBuf& img : images) next.push_back(Source::array(std::move(img)));
    images.clear();
    layer_sources = std::move(next);
    layer_warps = affine::identities(made);
    cur_sources = layer_sources;
    cur_warps = layer_warps;
    format = SourceFormat{params.canvas_size.value_or(format->size), format->depth};
    slab_params.source = format;

    if (!recursive || made <= slab_size) {
      auto fused = stack_images(cur_sources, cur_warps, slab_params, hooks);
      if (!fused) return std::move(fused).error();
      return SlabOutcome{SlabOutcome::Image{std::move(*fused)}};
    }
  }
}

}  // namespace tessaplane_core::stack
