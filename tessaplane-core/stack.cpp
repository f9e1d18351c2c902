#include "stack.hpp"

#include <math.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "cv.hpp"
#include "pool.hpp"
#include "pyramid.hpp"

namespace tessaplane_core::stack {

namespace {

// Keeps subnormals alive for the lifetime of the guard on this thread. Any
// other library in the host process may have switched flush-to-zero or
// denormals-are-zero on for its threads, and our threads are shared. The
// pool's loops carry the modes of the thread that starts them to the threads
// that run their parts.
class SubnormalGuard : pool::FpModesScope {
 public:
  SubnormalGuard() noexcept : pool::FpModesScope(pool::FpModes::ieee()) {}
};

using cv::Border;
using cv::Interpolation;
using pyramid::BandBuffers;
using pyramid::BandRooms;
using pyramid::Rows;
using U8 = Img<std::uint8_t>;
using U16 = Img<std::uint16_t>;
using F32 = Img<float>;

// Samples per part of the per-sample loops spread over the pool.
constexpr std::size_t kSampleGrain = std::size_t{1} << 16;

// Explicit comparisons: a NaN or out-of-range float cast to an integer is
// undefined behaviour.
template <class T>
T clamp_truncate(float v, float max) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > max) return static_cast<T>(max);
  return static_cast<T>(v);
}

// Every sample clamped to 0..max and truncated; NaN becomes 0.
template <class T>
Img<T> converted(const F32& img, float max) {
  Img<T> out = Img<T>::for_overwrite(img.rows, img.cols, img.channels);
  const float* in = img.data.data();
  T* o = out.data.data();
  pool::for_ranges(img.data.size(), kSampleGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) o[i] = clamp_truncate<T>(in[i], max);
  });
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
  pool::for_ranges(n, kSampleGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) a[i] += b[i];
  });
}

// 0.5 x (deviation over 3x3 + entropy over 8x8) of the residual lightness.
F32 residual_measure(const F32& level) {
  F32 m = pyramid::region_deviation(level, 3);
  const F32 e = pyramid::region_entropy(level, 8);
  const std::size_t n = m.data.size();
  for (std::size_t i = 0; i < n; ++i) m.data[i] = 0.5f * (m.data[i] + e.data[i]);
  return m;
}

// ---- one frame at the canvas --------------------------------------------

// A frame brought to the canvas: as loaded, widened to 16 bits, resampled,
// warped, and its lightness. A runner keeps two, so that it can place the
// next frame while it fuses the current one, and reuses them frame after
// frame.
struct FrameBuffers {
  U8 loaded;
  U16 widened;
  F32 resampled;
  U8 warped8;
  U16 warped16;
  U8 lightness;
};

// The pyramid levels of the frame being fused: every reduced colour level,
// the reduced lightness levels in turns, the lightness band of a level and
// the band energies of two levels in turns.
struct LevelBuffers {
  std::vector<F32> colour_level;
  F32 light_level[2];
  F32 light_band;
  F32 energy[2];
  F32 light_f32;
};

// A frame at the canvas: its colour in its native range and its Lab
// lightness (0..255), both read by rows from its buffers or its source.
struct FramePlanes {
  Rows colour;
  Rows lightness;
};

void check_rgb(std::size_t channels) {
  if (channels != 3) {
    programming_error("cvtColor Lab: frames are RGB, got " + std::to_string(channels) + " channels");
  }
}

// Rows per part of a loop over whole rows: about a sample grain of pixels.
std::size_t rows_grain(std::size_t cols) {
  return std::max<std::size_t>(kSampleGrain / std::max<std::size_t>(cols, 1), 1);
}

// The Lab lightness of an 8-bit RGB frame, into `lightness`.
void lightness_of(const U8& rgb, U8& lightness, BandRooms& rooms) {
  check_rgb(rgb.channels);
  lightness.reshape_for_overwrite(rgb.rows, rgb.cols, 1);
  const std::size_t cols = rgb.cols;
  pool::for_ranges(rgb.rows, rows_grain(cols), [&](std::size_t first, std::size_t last) {
    BandBuffers& room = rooms.local();
    room.lab.resize((last - first) * cols * 3);
    cv::lab_lightness_rows(rgb.data.data() + first * cols * 3, last - first, cols, room.lab.data(),
                           lightness.data.data() + first * cols);
  });
}

// The Lab lightness of a 16-bit frame's colour: of its 8-bit copy, every
// sample v x 255/65535 clamped to 0..255 and truncated.
void lightness_of_16(const Rows& colour, U8& lightness, BandRooms& rooms) {
  check_rgb(colour.channels());
  const std::size_t rows = colour.rows(), cols = colour.cols();
  lightness.reshape_for_overwrite(rows, cols, 1);
  const float factor = 255.0f / 65535.0f;
  pool::for_ranges(rows, rows_grain(cols), [&](std::size_t first, std::size_t last) {
    BandBuffers& room = rooms.local();
    const std::size_t n = (last - first) * cols * 3;
    const float* v = colour.get(first, last, room.source);
    room.bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      room.bytes[i] = clamp_truncate<std::uint8_t>(v[i] * factor, 255.0f);
    }
    room.lab.resize(n);
    cv::lab_lightness_rows(room.bytes.data(), last - first, cols, room.lab.data(),
                           lightness.data.data() + first * cols);
  });
}

// Loads one frame at load_size and brings it to the canvas, into `fb` (an
// in-memory frame already in place is read where it is).
image_source::LoadResult<FramePlanes> place_frame(const Source& source, Size load_size,
                                                  const Affine& warp, Size out_size,
                                                  unsigned depth, bool no_fill, FrameBuffers& fb,
                                                  BandRooms& rooms) {
  check_depth(depth);
  const Interpolation interp = interpolation_for(warp);
  const Border border = no_fill ? Border::Constant : Border::Reflect;
  const bool skip_warp = warp.is_identity() && out_size == load_size;
  const ImageBuf* in_memory = source.image();
  const bool at_size = in_memory != nullptr && in_memory->size() == load_size;

  if (depth == 16) {
    // The 16-bit samples to warp: an in-memory frame at the load size as it
    // is (8-bit samples widened, unscaled); any other frame loaded as floats,
    // resampled, then clamped and truncated to 16 bits.
    const U16* samples = nullptr;
    if (at_size && in_memory->is_u16()) {
      samples = in_memory->u16();
    } else if (at_size) {
      const U8& narrow = *in_memory->u8();
      fb.widened.reshape_for_overwrite(narrow.rows, narrow.cols, narrow.channels);
      std::copy(narrow.data.begin(), narrow.data.end(), fb.widened.data.begin());
      samples = &fb.widened;
    } else {
      auto loaded = image_source::load_native_f32(source, load_size.width, load_size.height);
      if (!loaded) return std::move(loaded).error();
      if (skip_warp) {
        // Resampled samples keep their fractions when nothing warps them.
        fb.resampled = std::move(*loaded);
        const Rows colour(fb.resampled);
        lightness_of_16(colour, fb.lightness, rooms);
        return FramePlanes{colour, Rows(fb.lightness)};
      }
      fb.widened = converted<std::uint16_t>(*loaded, 65535.0f);
      samples = &fb.widened;
    }
    if (!skip_warp) {
      cv::warp_affine_into(*samples, warp, out_size.width, out_size.height, interp, border,
                           false, fb.warped16);
      samples = &fb.warped16;
    }
    const Rows colour(*samples);
    lightness_of_16(colour, fb.lightness, rooms);
    return FramePlanes{colour, Rows(fb.lightness)};
  }

  auto lent = image_source::u8_at(source, load_size.width, load_size.height, fb.loaded);
  if (!lent) return std::move(lent).error();
  const U8* img = *lent;
  if (!skip_warp) {
    cv::warp_affine_into(*img, warp, out_size.width, out_size.height, interp, border, false,
                         fb.warped8);
    img = &fb.warped8;
    // A decoded file is not needed once warped; the next is decoded afresh.
    fb.loaded = U8();
  }
  lightness_of(*img, fb.lightness, rooms);
  return FramePlanes{Rows(*img), Rows(fb.lightness)};
}

// ---- one frame into the sums ---------------------------------------------

struct Sums {
  std::span<std::optional<F32>> weight, weighted, plain;
};

// One row of RGB pixels into the plain and weighted sums: the band is c - u
// (c alone without kUp); the sums take it (kStore) or add it.
template <bool kUp, bool kStorePlain, bool kStoreWeighted>
void add_rgb_row(const float* __restrict c, const float* __restrict u, const float* __restrict w,
                 float* __restrict plain, float* __restrict weighted, std::size_t cols) {
  for (std::size_t p = 0; p < cols; ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = 3 * p + k;
      const float b = kUp ? c[i] - u[i] : c[i];
      plain[i] = kStorePlain ? b : plain[i] + b;
      weighted[i] = kStoreWeighted ? b * w[p] : weighted[i] + b * w[p];
    }
  }
}

// f(up, store plain, store weighted) with the three as compile-time values.
template <class F>
void dispatch_row(bool up, bool store_plain, bool store_weighted, F&& f) {
  auto with_weighted = [&](auto u, auto sp) {
    if (store_weighted) {
      f(u, sp, std::true_type{});
    } else {
      f(u, sp, std::false_type{});
    }
  };
  auto with_plain = [&](auto u) {
    if (store_plain) {
      with_weighted(u, std::true_type{});
    } else {
      with_weighted(u, std::false_type{});
    }
  };
  if (up) {
    with_plain(std::true_type{});
  } else {
    with_plain(std::false_type{});
  }
}

// One level of a frame into slot l of the sums: its weights (the measure
// raised to the sharpness), its colour band times the weights, and its
// colour band, where the band is `cur` minus the expansion of `reduced` (or
// `cur` itself at the residual level, reduced null). Absent slots take the
// frame's values, present ones add them over the samples the two have in
// common.
void add_level(const Sums& sums, std::size_t l, const Rows& cur, const F32* reduced,
               const F32& measure, float sharpness, BandRooms& rooms) {
  const std::size_t rows = cur.rows(), cols = cur.cols(), ch = cur.channels();
  const std::size_t len = cur.row_len();
  std::optional<F32>& ws = sums.weight[l];
  std::optional<F32>& wd = sums.weighted[l];
  std::optional<F32>& pl = sums.plain[l];
  const bool store_ws = !ws, store_wd = !wd, store_pl = !pl;
  if (store_ws) ws.emplace(F32::for_overwrite(rows, cols, 1));
  if (store_wd) wd.emplace(F32::for_overwrite(rows, cols, ch));
  if (store_pl) pl.emplace(F32::for_overwrite(rows, cols, ch));
  const std::size_t samples = rows * len;
  const std::size_t n_ws = std::min(ws->data.size(), measure.data.size());
  const std::size_t n_wd = std::min(wd->data.size(), samples);
  const std::size_t n_pl = std::min(pl->data.size(), samples);
  const float* m = measure.data.data();
  float* ows = ws->data.data();
  float* owd = wd->data.data();
  float* opl = pl->data.data();

  // Rows [first, last): `c` and `u` at row first, u null for the residual.
  auto rows_into = [&](std::size_t first, std::size_t last, const float* c, const float* u,
                       std::size_t u_stride, BandBuffers& room) {
    room.row.resize(cols);
    float* wr = room.row.data();
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t base = r * len;
      const float* cr = c + (r - first) * len;
      const float* ur = u ? u + (r - first) * u_stride : nullptr;
      const float* mr = m + r * cols;
      for (std::size_t p = 0; p < cols; ++p) wr[p] = powf(mr[p], sharpness);
      if (ch == 3 && base + len <= std::min(n_wd, n_pl)) {
        dispatch_row(ur != nullptr, store_pl, store_wd, [&](auto up, auto spl, auto swd) {
          add_rgb_row<decltype(up)::value, decltype(spl)::value, decltype(swd)::value>(
              cr, ur, wr, opl + base, owd + base, cols);
        });
      } else {
        for (std::size_t j = 0; j < len; ++j) {
          const std::size_t i = base + j;
          const float b = ur ? cr[j] - ur[j] : cr[j];
          if (i < n_pl) opl[i] = store_pl ? b : opl[i] + b;
          if (i < n_wd) owd[i] = store_wd ? b * wr[j / ch] : owd[i] + b * wr[j / ch];
        }
      }
      const std::size_t in_ws = std::min(cols, n_ws > r * cols ? n_ws - r * cols : 0);
      float* wsr = ows + r * cols;
      if (store_ws) {
        std::copy_n(wr, in_ws, wsr);
      } else {
        for (std::size_t p = 0; p < in_ws; ++p) wsr[p] = wsr[p] + wr[p];
      }
    }
  };

  if (reduced != nullptr) {
    pyramid::expand_bands(*reduced, rows, cols, rooms,
                          [&](std::size_t first, std::size_t last, const float* up,
                              std::size_t stride, BandBuffers& room) {
                            rows_into(first, last, cur.get(first, last, room.other), up, stride, room);
                          });
  } else {
    pool::for_ranges(rows, rows_grain(cols), [&](std::size_t first, std::size_t last) {
      BandBuffers& room = rooms.local();
      rows_into(first, last, cur.get(first, last, room.other), nullptr, 0, room);
    });
  }
}

// cur minus the expansion of `reduced`, into `band`.
void band_of(const Rows& cur, const F32& reduced, F32& band, BandRooms& rooms) {
  const std::size_t len = cur.row_len();
  band.reshape_for_overwrite(cur.rows(), cur.cols(), cur.channels());
  pyramid::expand_bands(reduced, cur.rows(), cur.cols(), rooms,
                        [&](std::size_t first, std::size_t last, const float* up,
                            std::size_t stride, BandBuffers& room) {
                          const float* c = cur.get(first, last, room.other);
                          for (std::size_t r = first; r < last; ++r) {
                            const float* __restrict cr = c + (r - first) * len;
                            const float* __restrict ur = up + (r - first) * stride;
                            float* __restrict out = band.data.data() + r * len;
                            for (std::size_t j = 0; j < len; ++j) out[j] = cr[j] - ur[j];
                          }
                        });
}

F32 copy_of(const Rows& plane) {
  F32 out = F32::for_overwrite(plane.rows(), plane.cols(), plane.channels());
  mat::Samples<float> room;
  const float* v = plane.get(0, plane.rows(), room);
  std::copy_n(v, out.data.size(), out.data.data());
  return out;
}

// One frame's level weights, weighted bands and plain bands into the sums,
// level by level: each level's band, weights and sums are finished before
// the next level's band is made. The colour pyramid is reduced while the
// first lightness band and its energy are made, and every level's sums are
// added while the next level's lightness band and energy are made.
void add_planes(const Sums& sums, const Rows& colour, const Rows& lightness, std::size_t levels,
                float sharpness, LevelBuffers& lb, BandRooms& rooms) {
  if (sums.weight.size() <= levels || sums.weighted.size() <= levels || sums.plain.size() <= levels) {
    programming_error("fusion sums hold fewer slots than levels + 1");
  }
  if (lightness.channels() != 1 || lightness.rows() != colour.rows() ||
      lightness.cols() != colour.cols()) {
    programming_error("frame colour and lightness differ in size");
  }
  if (levels == 0) {
    lb.light_f32 = copy_of(lightness);
    add_level(sums, 0, colour, nullptr, residual_measure(lb.light_f32), sharpness, rooms);
    return;
  }
  lb.colour_level.resize(levels);
  auto colour_at = [&](std::size_t l) { return l == 0 ? colour : Rows(lb.colour_level[l - 1]); };
  // Level l's reduced lightness, its lightness band and the band's energy.
  auto lightness_side = [&](std::size_t l) {
    const Rows cur = l == 0 ? lightness : Rows(lb.light_level[(l - 1) % 2]);
    F32& reduced = lb.light_level[l % 2];
    pyramid::reduce_into(cur, reduced, rooms);
    band_of(cur, reduced, lb.light_band, rooms);
    cv::sqr_box_filter_into(lb.light_band, 3, 3, Border::Reflect, lb.energy[l % 2]);
  };
  pool::invoke(
      [&] {
        for (std::size_t l = 0; l < levels; ++l) {
          pyramid::reduce_into(colour_at(l), lb.colour_level[l], rooms);
        }
      },
      [&] { lightness_side(0); });
  F32 residual;
  for (std::size_t l = 0; l < levels; ++l) {
    pool::invoke(
        [&] {
          add_level(sums, l, colour_at(l), &lb.colour_level[l], lb.energy[l % 2], sharpness, rooms);
        },
        [&] {
          if (l + 1 < levels) {
            lightness_side(l + 1);
          } else {
            residual = residual_measure(lb.light_level[l % 2]);
          }
        });
  }
  add_level(sums, levels, colour_at(levels), nullptr, residual, sharpness, rooms);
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
  pool::for_ranges(pixels, kSampleGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const float w = ws.data[p] + guard;
      float c = (log10f(w) + 20.0f) / 12.0f;
      if (c < 0.0f) c = 0.0f;
      if (c > 1.0f) c = 1.0f;
      for (std::size_t k = 0; k < ch; ++k) {
        const std::size_t i = p * ch + k;
        out[i] = (1.0f - c) * (sp.data[i] / n) + c * (sw.data[i] / w);
      }
    }
  });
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
  // Jobs cover [k x chunk, (k + 1) x chunk) of the n frames; `next` is the
  // first job no runner has taken yet.
  std::size_t chunk;
  std::atomic<std::size_t>& next;
  BandRooms& rooms;
};

struct Range {
  std::size_t start, end;
};

// The next job in range order, or nothing once every job is taken or the
// fusion is cancelled.
std::optional<Range> take_job(const JobContext& ctx) {
  if (ctx.cancel.load(std::memory_order_relaxed)) return std::nullopt;
  const std::size_t n = ctx.sources.size();
  const std::size_t k = ctx.next.fetch_add(1, std::memory_order_relaxed);
  if (k >= (n + ctx.chunk - 1) / ctx.chunk) return std::nullopt;
  return Range{k * ctx.chunk, std::min((k + 1) * ctx.chunk, n)};
}

// A frame as an in-memory source: a file is decoded (on the pool, while the
// frame before it is fused) unless an earlier stage's decode of it is at
// hand; an in-memory frame stays as it is.
image_source::LoadResult<Source> decoded(const Source& source,
                                         image_source::DecodedFiles* earlier) {
  const image_source::Path* path = source.file();
  if (path == nullptr) return source;
  if (earlier) {
    if (auto image = earlier->take(*path)) return Source::array(std::move(image));
  }
  auto image = image_source::load_file(*path);
  if (!image) return std::move(image).error();
  return Source::array(std::move(image).value());
}

// The frames a runner decodes ahead of the one it fuses: as many as about
// kAheadBytes of decoded frames hold, shared among the runners, at least one
// each. A PNG frame takes longer to decode than its share of the fusion, so
// several must be on their way at once.
constexpr std::size_t kAheadBytes = std::size_t{96} << 20;

std::size_t decode_depth(Size size, unsigned depth, std::size_t runners) {
  std::size_t frame = 0;
  if (__builtin_mul_overflow(size.width, size.height, &frame) ||
      __builtin_mul_overflow(frame, std::size_t{3} * (depth / 8), &frame)) {
    return 1;
  }
  const std::size_t frames = kAheadBytes / std::max<std::size_t>(frame, 1);
  return std::clamp<std::size_t>(frames / std::max<std::size_t>(runners, 1), 1, pool::thread_count());
}

// Runs jobs one after another, in the order it takes them, each exactly as a
// job of its own: every job sends one message, or none when cancelled. The
// buffers serve all of them. While a frame is fused the next one is loaded,
// warped and measured, and the files of a few more are decoded on the pool:
// for that the runner takes its next job while it still works on the
// current one, but starts the job's sums only after sending the current
// job's result. The sender is the runner's own.
void run_jobs(Channel::Sender& tx, const JobContext& ctx, std::size_t ahead_depth) {
  SubnormalGuard guard;
  const std::size_t levels = ctx.params.levels;
  using Decoding = pool::Ahead<image_source::LoadResult<Source>>;
  std::deque<Range> jobs;  // taken, not yet sent; the first is being fused
  std::deque<std::pair<std::size_t, std::unique_ptr<Decoding>>> decoding;  // next frames, in order
  std::size_t cursor = 0;  // the next frame to decode, in jobs.back()
  bool all_taken = false;
  auto decode_ahead = [&] {
    while (decoding.size() < ahead_depth) {
      if (jobs.empty() || cursor == jobs.back().end) {
        std::optional<Range> next = all_taken ? std::nullopt : take_job(ctx);
        if (!next) {
          all_taken = true;
          return;
        }
        jobs.push_back(*next);
        cursor = next->start;
      }
      auto frame = std::make_unique<Decoding>();
      frame->start([&ctx, i = cursor] { return decoded(ctx.sources[i], ctx.params.decoded); });
      decoding.emplace_back(cursor, std::move(frame));
      ++cursor;
    }
  };

  // A frame at the canvas, or the error that loading it gave.
  struct Placed {
    std::size_t index;
    std::optional<image_source::LoadResult<Source>> source;
    image_source::LoadResult<FramePlanes> planes;
  };
  FrameBuffers frames[2];
  std::size_t turn = 0;
  auto place_next = [&](FrameBuffers& fb) -> std::optional<Placed> {
    if (decoding.empty() || ctx.cancel.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t i = decoding.front().first;
    std::optional<image_source::LoadResult<Source>> source(decoding.front().second->take());
    decoding.pop_front();
    decode_ahead();
    auto planes = *source ? place_frame(**source, ctx.format.size, ctx.warps[i], ctx.canvas,
                                        ctx.format.depth, ctx.params.no_fill, fb, ctx.rooms)
                          : image_source::LoadResult<FramePlanes>(std::move(*source).error());
    // A warped frame is read from the buffers: its decoded file can go.
    if (!ctx.warps[i].is_identity() || !(ctx.canvas == ctx.format.size)) source.reset();
    return Placed{i, std::move(source), std::move(planes)};
  };

  LevelBuffers lb;
  decode_ahead();
  std::optional<Placed> current = place_next(frames[turn]);
  while (!jobs.empty()) {
    const Range range = jobs.front();
    Partial p(levels);
    const Sums sums{p.weight_sums, p.weighted_sums, p.plain_sums};
    for (std::size_t i = range.start; i < range.end; ++i) {
      if (ctx.cancel.load(std::memory_order_relaxed)) return;
      if (!current || current->index != i) programming_error("fusion frames out of order");
      if (!current->planes) {
        tx.send(Message(std::in_place_type<Error>, Error(std::move(current->planes).error())));
        ctx.cancel.store(true, std::memory_order_relaxed);
        return;
      }
      std::optional<Placed> next;
      pool::invoke(
          [&] {
            add_planes(sums, current->planes->colour, current->planes->lightness, levels,
                       ctx.params.sharpness, lb, ctx.rooms);
          },
          [&] { next = place_next(frames[1 - turn]); });
      ++p.frame_count;
      current = std::move(next);
      turn = 1 - turn;
    }
    tx.send(Message(std::in_place_type<JobResult>, JobResult{range.end - range.start, std::move(p)}));
    jobs.pop_front();
  }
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
  BandRooms rooms;
  FrameBuffers fb;
  auto planes = place_frame(source, load_size, warp, out_size, depth, no_fill, fb, rooms);
  if (!planes) return std::move(planes).error();
  return FrameInput{copy_of(planes->colour), copy_of(planes->lightness)};
}

void accumulate_frame(std::span<std::optional<Img<float>>> weight_sums,
                      std::span<std::optional<Img<float>>> weighted_sums,
                      std::span<std::optional<Img<float>>> plain_sums, Img<float> colour,
                      Img<float> lightness, std::size_t levels, float sharpness) {
  SubnormalGuard guard;
  BandRooms rooms;
  LevelBuffers lb;
  add_planes(Sums{weight_sums, weighted_sums, plain_sums}, Rows(colour), Rows(lightness), levels,
             sharpness, lb, rooms);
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
  auto merge_list = [&](LevelSums& into, LevelSums& from) {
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
    F32 level = F32::for_overwrite(sw.rows, sw.cols, sw.channels);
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

Img<float> collapse(std::vector<Img<float>>&& levels) {
  SubnormalGuard guard;
  return pyramid::reconstruct(std::move(levels));
}

ImageBuf to_output(const Img<float>& collapsed, unsigned depth) {
  SubnormalGuard guard;
  check_depth(depth);
  if (depth == 16) return ImageBuf(converted<std::uint16_t>(collapsed, 65535.0f));
  return ImageBuf(converted<std::uint8_t>(collapsed, 255.0f));
}

// ---- stacking driver ---------------------------------------------------

namespace {

Result<void> canvas_fits(std::optional<Size> canvas, const SourceFormat& first) {
  return check_canvas(canvas.value_or(first.size), first.depth, memory_room());
}

}  // namespace

Result<SourceFormat> source_format(const Source& first, std::optional<Size> canvas) {
  if (const ImageBuf* img = first.image()) {
    const SourceFormat format{img->size(), img->is_u16() ? 16u : 8u};
    if (auto fits = canvas_fits(canvas, format); !fits) return std::move(fits).error();
    return format;
  }
  const image_source::Path& path = *first.file();
  auto header = image_source::probe_file(path);
  if (!header) return Error(std::move(header).error());
  if (auto fits = canvas_fits(canvas, {header->size, header->depth}); !fits) {
    return std::move(fits).error();
  }
  auto decoded = image_source::load_file(path);
  if (!decoded) return Error(std::move(decoded).error());
  return SourceFormat{header->size, decoded->is_u16() ? 16u : 8u};
}

namespace {

// The load size and depth of a fusion (given, or its first frame's), once
// its canvas is known to fit this process.
Result<SourceFormat> fusion_format(const Source& first, const StackParams& params) {
  if (!params.source) return source_format(first, params.canvas_size);
  check_depth(params.source->depth);
  if (auto fits = canvas_fits(params.canvas_size, *params.source); !fits) return std::move(fits).error();
  return *params.source;
}

}  // namespace

// One job spreads each frame over the pool and fuses it while the next frame
// is placed and further frames are decoded: on 8 threads that keeps them as
// busy as two jobs would, with one Partial less held at a time.
constexpr std::size_t kThreadsPerJob = 8;

std::size_t running_jobs(std::size_t threads) {
  return std::max<std::size_t>(threads / kThreadsPerJob, 1);
}

namespace {

std::size_t bytes_per_pixel(unsigned depth) { return depth == 16 ? 160 : 110; }

constexpr std::size_t kLeastBytesPerPixel = 40;

// `per_pixel` bytes for every pixel of the canvas; the largest size when that
// overflows.
std::size_t canvas_bytes(Size canvas, std::size_t per_pixel) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(canvas.width, canvas.height, &bytes) ||
      __builtin_mul_overflow(bytes, per_pixel, &bytes)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return bytes;
}

// Room below a resource limit beyond what is in use; the largest size when
// there is no limit.
std::size_t room_below(int resource, std::size_t used) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

// "1.5 GiB": binary units, one decimal.
std::string memory_text(double bytes) {
  const char* units[] = {"MiB", "GiB", "TiB"};
  double v = bytes / 1048576.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  return hooks::fixed(v, 1) + " " + units[u];
}

// A small file of the kernel's (or of a made-up tree) whole; nothing when it
// is missing, unreadable or not a regular file (a FIFO would block).
std::optional<std::string> read_text(const std::filesystem::path& file) {
  auto fd = image_source::codec::open_for_reading(file);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = image_source::codec::read_full(fd->get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) return text;
  }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t end = text.find(separator);
    out.push_back(text.substr(0, end));
    if (end == text.npos) return out;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out = split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Whether a comma-separated list holds `item`.
bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A mountinfo field with its octal escapes (a space is "\040") undone.
std::string unescaped(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct CgroupMount {
  bool unified;       // the unified hierarchy, else the memory controller's own
  std::string root;   // the folder of the hierarchy the mount shows
  std::string point;  // where it is mounted
};

// A mountinfo line's cgroup mount: fields "id parent device root point
// options [optional fields] - type source super-options".
std::optional<CgroupMount> cgroup_mount(std::string_view line) {
  const auto fields = split(line, ' ');
  const auto dash = std::find(fields.begin(), fields.end(), "-");
  if (dash - fields.begin() < 6 || fields.end() - dash < 4) return std::nullopt;
  const std::string_view type = dash[1];
  const bool unified = type == "cgroup2";
  if (!unified && !(type == "cgroup" && has_item(dash[3], "memory"))) return std::nullopt;
  return CgroupMount{unified, unescaped(fields[3]), unescaped(fields[4])};
}

// The part of cgroup `group` below a mount's `root`, or nothing when the
// mount does not show it; a group named with ".." (outside the process's
// cgroup namespace) is never looked for, so no folder outside the mount is
// read.
std::optional<std::string> group_below(const std::string& group, const std::string& root) {
  const std::filesystem::path g(group);
  if (!g.is_absolute() || std::find(g.begin(), g.end(), "..") != g.end()) return std::nullopt;
  if (root == "/") return group;
  if (group == root) return std::string("/");
  if (group.starts_with(root) && group[root.size()] == '/') return group.substr(root.size());
  return std::nullopt;
}

// A byte count as a cgroup file holds it; nothing for "max" (no limit), an
// absent file or anything else.
std::optional<std::size_t> cgroup_number(const std::filesystem::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  std::string_view v(*text);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// The sum of the named counts in a memory.stat; 0 for those it lacks.
std::size_t stat_sum(const std::filesystem::path& file, std::span<const std::string_view> keys) {
  const auto text = read_text(file);
  if (!text) return 0;
  std::size_t sum = 0;
  for (const std::string_view line : lines_of(*text)) {
    const std::size_t space = line.find(' ');
    if (space == line.npos || std::find(keys.begin(), keys.end(), line.substr(0, space)) == keys.end()) {
      continue;
    }
    std::size_t n = 0;
    const std::string_view v = line.substr(space + 1);
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) sum += n;
  }
  return sum;
}

struct CgroupFiles {
  const char* limit;
  const char* usage;
  std::array<std::string_view, 2> file_pages;  // in memory.stat
};
// The memory controller's own hierarchy counts its children in the "total_"
// entries.
constexpr CgroupFiles kUnifiedFiles{"memory.max", "memory.current", {"active_file", "inactive_file"}};
constexpr CgroupFiles kMemoryFiles{"memory.limit_in_bytes", "memory.usage_in_bytes",
                                   {"total_active_file", "total_inactive_file"}};

// The room one cgroup's limit leaves; the largest size without a limit.
std::size_t group_room(const std::filesystem::path& folder, const CgroupFiles& files) {
  const auto limit = cgroup_number(folder / files.limit);
  if (!limit) return std::numeric_limits<std::size_t>::max();
  std::size_t held = cgroup_number(folder / files.usage).value_or(0);
  const std::size_t reclaimable = stat_sum(folder / "memory.stat", files.file_pages);
  held = held > reclaimable ? held - reclaimable : 0;
  return *limit > held ? *limit - held : 0;
}

}  // namespace

std::size_t job_bytes(Size canvas, unsigned depth) {
  return canvas_bytes(canvas, bytes_per_pixel(depth));
}

std::size_t least_job_bytes(Size canvas) { return canvas_bytes(canvas, kLeastBytesPerPixel); }

std::size_t worker_count(std::size_t requested, Size canvas, unsigned depth, std::size_t frames,
                         std::size_t processors, std::size_t room) {
  std::size_t count = requested;
  if (count == 0) {
    const std::size_t cores = processors == 0 ? 4 : processors;
    const std::size_t cost = std::max<std::size_t>(job_bytes(canvas, depth), 1);
    // job_bytes is more than a job holds at once: a running job with its
    // frame took at most 80% of it in address space (either depth, 3 to 12
    // megapixels), the sums of a finished one, held until merged, 37 bytes a
    // pixel. So k jobs' job_bytes hold k jobs however many of them run at a
    // time. With less room than one job's, one job is still the best chance.
    const std::size_t budget = std::min(std::size_t{1} << 32, room);
    const std::size_t cap = std::max<std::size_t>(budget / cost, 1);
    count = std::min(cap, cores);
  }
  return std::min(count, frames);
}

std::size_t memory_room() { return memory_room("/proc/self", "/"); }

std::size_t memory_room(const std::filesystem::path& proc, const std::filesystem::path& root) {
  std::size_t room = std::numeric_limits<std::size_t>::max();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::size_t physical = 0;
  if (pages > 0 && page > 0 &&
      !__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page),
                              &physical)) {
    room = physical;
  }
  // The process's mapped size and its data (heap and stack) mappings, in
  // pages: what the two limits count.
  std::size_t mapped = 0, data = 0;
  if (const auto statm = read_text(proc / "statm"); statm && page > 0) {
    unsigned long fields[6] = {};
    if (std::sscanf(statm->c_str(), "%lu %lu %lu %lu %lu %lu", &fields[0], &fields[1], &fields[2],
                    &fields[3], &fields[4], &fields[5]) == 6) {
      mapped = fields[0] * static_cast<std::size_t>(page);
      data = fields[5] * static_cast<std::size_t>(page);
    }
  }
  room = std::min(room, room_below(RLIMIT_AS, mapped));
  room = std::min(room, room_below(RLIMIT_DATA, data));
  return std::min(room, cgroup_room(proc, root));
}

std::size_t cgroup_room(const std::filesystem::path& proc, const std::filesystem::path& root) {
  const auto groups = read_text(proc / "cgroup");
  const auto mounts = read_text(proc / "mountinfo");
  if (!groups || !mounts) return std::numeric_limits<std::size_t>::max();
  // The process's group in the unified hierarchy and in the memory
  // controller's own, when it has them.
  std::optional<std::string> unified, memory;
  for (const std::string_view line : lines_of(*groups)) {
    const std::size_t id_end = line.find(':');
    const std::size_t list_end = line.find(':', id_end == line.npos ? line.npos : id_end + 1);
    if (list_end == line.npos) continue;
    const std::string_view list = line.substr(id_end + 1, list_end - id_end - 1);
    const std::string group(line.substr(list_end + 1));
    if (line.substr(0, id_end) == "0" && list.empty()) {
      unified = group;
    } else if (has_item(list, "memory")) {
      memory = group;
    }
  }
  std::size_t room = std::numeric_limits<std::size_t>::max();
  for (const std::string_view line : lines_of(*mounts)) {
    const auto mount = cgroup_mount(line);
    if (!mount) continue;
    const std::optional<std::string>& group = mount->unified ? unified : memory;
    if (!group) continue;
    const auto below = group_below(*group, mount->root);
    if (!below) continue;
    const CgroupFiles& files = mount->unified ? kUnifiedFiles : kMemoryFiles;
    // The mount's own folder first, then one level further down each time.
    std::filesystem::path folder = root / std::filesystem::path(mount->point).relative_path();
    room = std::min(room, group_room(folder, files));
    for (const auto& part : std::filesystem::path(*below).relative_path()) {
      folder /= part;
      room = std::min(room, group_room(folder, files));
    }
  }
  return room;
}

Result<void> check_canvas(Size canvas, unsigned depth, std::size_t room) {
  const std::string named =
      "Canvas of " + std::to_string(canvas.width) + "x" + std::to_string(canvas.height) + " pixels";
  if (!cv::viewable(canvas.height, canvas.width, 3)) {
    return Error::message(named + " is larger than an image can be.");
  }
  // An overflowed need fits no address space, whatever room is reported.
  const std::size_t bytes = least_job_bytes(canvas);
  if (bytes != std::numeric_limits<std::size_t>::max() && bytes <= room) return {};
  // In floating point: the need may pass the largest size.
  const double need = static_cast<double>(canvas.width) * static_cast<double>(canvas.height) *
                      static_cast<double>(kLeastBytesPerPixel);
  return Error::message(named + " needs at least " + memory_text(need) + " of memory to fuse " +
                        std::to_string(depth) + "-bit frames; this process can use " +
                        memory_text(static_cast<double>(room)) + ".");
}

Result<ImageBuf> stack_images(std::span<const Source> sources, std::span<const Affine> warps,
                              const StackParams& params, const Hooks& hooks) {
  return stack_images_running(sources, warps, params, hooks, running_jobs(pool::thread_count()));
}

Result<ImageBuf> stack_images_running(std::span<const Source> sources,
                                      std::span<const Affine> warps, const StackParams& params,
                                      const Hooks& hooks, std::size_t running) {
  // No guard over the whole call: hooks run under the caller's own modes;
  // merge, normalise, collapse and the output conversion guard themselves.
  if (warps.size() != sources.size()) {
    programming_error("stack_images needs one warp per source (" + std::to_string(sources.size()) +
                      " sources, " + std::to_string(warps.size()) + " warps)");
  }
  if (sources.empty()) programming_error("stack_images needs at least one source");

  auto settled = fusion_format(sources.front(), params);
  if (!settled) return std::move(settled).error();
  const SourceFormat format = *settled;
  const Size canvas = params.canvas_size.value_or(format.size);
  StackParams fusion = params;
  auto [usable, lowered] = usable_levels(params.levels, canvas);
  fusion.levels = usable;
  if (lowered) hooks.report(0.0, Stage::Stacking, *lowered);
  const std::size_t n = sources.size();
  const std::size_t workers =
      worker_count(params.workers, canvas, format.depth, n, pool::online_processors(), memory_room());
  hooks.report(0.0, Stage::Stacking, "Fusing (" + std::to_string(workers) + " workers)...");
  const std::size_t chunk = (n + workers - 1) / workers;

  std::atomic<bool> cancel{false};
  std::atomic<std::size_t> next{0};
  auto [tx, rx] = Channel::make();
  Partial acc(fusion.levels);
  std::optional<Error> kept;
  BandRooms rooms;
  const std::size_t jobs = (n + chunk - 1) / chunk;
  const JobContext ctx{sources, warps, fusion, format, canvas, cancel, chunk, next, rooms};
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

    // The first frames' lightness waits for the Lab tables: they are built
    // while the runners decode and warp those frames.
    scope.spawn([] { cv::prepare_lab_tables(); });
    const std::size_t runners = std::clamp<std::size_t>(running, 1, jobs);
    const std::size_t depth = decode_depth(format.size, format.depth, runners);
    for (std::size_t r = 0; r < runners; ++r) {
      scope.spawn([&ctx, depth, sender = tx]() mutable {
        try {
          run_jobs(sender, ctx, depth);
        } catch (...) {
          ctx.cancel.store(true, std::memory_order_relaxed);
          throw;
        }
      });
    }
    tx.release();

    std::size_t fused = 0;
    // Besides after each merged result, the stop hook is asked while this
    // thread waits for one: a job of many frames would otherwise hold a stop
    // request up for the whole of it.
    bool stopped = false;
    while (auto message = rx.recv(hooks.stop, stopped)) {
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
      if (hooks.should_stop()) {
        stopped = true;
        break;
      }
    }
    if (stopped) {
      cancel.store(true, std::memory_order_relaxed);
      kept.emplace(Error::interrupted());
    }
    rx.close();
    // A job's programming error surfaces here, once every job has ended.
    scope.wait();
  }
  if (kept) return std::move(*kept);

  auto levels = normalise(std::move(acc));
  if (!levels) programming_error("level accumulated");
  hooks.report(0.8, Stage::Stacking, "Reconstructing pyramid...");
  F32 collapsed = collapse(std::move(*levels));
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

// The extent rounded up; a negative or NaN extent counts as 0. One beyond
// the largest size, an infinite one too, is the largest size: no image can
// be that large, so a fusion refuses it, where a single pixel would be fused.
std::size_t extent_size(double extent) {
  if (!(extent > 0.0)) return 1;
  const double up = std::ceil(extent);
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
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

std::string slab_name(std::size_t layer, std::size_t position) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "slab_%zu_%03zu", layer, position);
  return buf;
}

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
  // dictates, whichever frame the slab starts at, and has its canvas: a
  // canvas no fusion can make is refused before the first slab.
  StackParams slab_params = params;
  auto settled = fusion_format(sources.front(), params);
  if (!settled) return std::move(settled).error();
  slab_params.source = *settled;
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
    slab_params.source->size = params.canvas_size.value_or(slab_params.source->size);

    if (!recursive || made <= slab_size) {
      auto fused = stack_images(cur_sources, cur_warps, slab_params, hooks);
      if (!fused) return std::move(fused).error();
      return SlabOutcome{SlabOutcome::Image{std::move(*fused)}};
    }
  }
}

}  // namespace tessaplane_core::stack
