/*
 * Builds Laplacian pyramids and collapses them again, running the reduce and expand filters on the
 * worker pool in bands of rows. Each band is filtered by cv::sep_filter_band together with the
 * rows around it. Rows lets reduction read f32, 8-bit or 16-bit samples. BandRooms gives each
 * thread one BandBuffers, reused from band to band and call to call. laplacian_pyramid reduces
 * each level and subtracts the expansion in place, while collapse_levels walks back from the
 * residual, adding each expansion to its band. Local deviation and entropy measures and two
 * level-count rules close the file.
 */
#include "pyramid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "cv.hpp"
#include "pool.hpp"

namespace tessaplane_core::pyramid {

namespace {

// Weights sum to 1, so a reduction keeps the mean level of the image.
constexpr std::array<float, 5> kReduceKernel = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
// Sums to 2 per axis: makes up for the three zeros stuffed around each sample.
constexpr std::array<float, 5> kExpandKernel = {0.125f, 0.5f, 0.75f, 0.5f, 0.125f};
// Rows a 5-tap filter reads on either side of the row it makes.
constexpr std::size_t kRadius = kReduceKernel.size() / 2;

// Tallest bands: a reduction makes up to twice as many filtered rows as it
// keeps, so its bands keep fewer. A band's buffers then stay within a core's
// cache on images a few thousand pixels wide.
constexpr std::size_t kMostReduceRows = 16;
constexpr std::size_t kMostExpandRows = 32;

// ceil(v / 2) with no v + 1 that could overflow: 5 gives 5 - 2 = 3, 4 gives 2.
std::size_t half_up(std::size_t v) { return v - v / 2; }

// Rows [first, last) of the reduction of src into `small`, using `room`.
void reduce_band(const Rows& src, Img<float>& small, std::size_t first, std::size_t last,
                 BandBuffers& room) {
  const std::size_t len = src.row_len();
  const std::size_t ch = src.channels();
  // The even blurred rows 2 first .. 2 (last - 1), and the rows around them.
  const std::size_t b0 = 2 * first;
  // One past the last even row, so for first = 3 and last = 5 rows 6, 7 and 8 are filtered and row
  // 7 is dropped. last ≤ ceil(rows / 2) keeps b1 within the image: 5 rows give last ≤ 3 and b1 ≤
  // 5.
  const std::size_t b1 = 2 * (last - 1) + 1;
  // Up to kRadius rows of margin on each side, clipped at the image edges.
  const std::size_t a0 = b0 >= kRadius ? b0 - kRadius : 0;
  const std::size_t a1 = std::min(src.rows(), b1 + kRadius);
  // Points at row a0, either inside an f32 image or in room.source after conversion.
  const float* block = src.get(a0, a1, room.source);
  room.filtered.resize((b1 - b0) * len);
  cv::sep_filter_band(block, a1 - a0, src.cols(), ch, b0 - a0, b1 - a0, kReduceKernel,
                      kReduceKernel, cv::Border::Reflect, room.filtered.data());
  const std::size_t cols = small.cols;
  for (std::size_t r = first; r < last; ++r) {
    // Image row 2r lies 2r - b0 rows into the filtered band.
    const float* from = room.filtered.data() + (2 * r - b0) * len;
    float* to = small.data.data() + r * cols * ch;
    for (std::size_t c = 0; c < cols; ++c) {
      // Output column c takes input column 2c, dropping the odd columns.
      for (std::size_t k = 0; k < ch; ++k) to[c * ch + k] = from[2 * c * ch + k];
    }
  }
}

// Rows [first, last) of the blurred zero-stuffed image of `small` into
// room.filtered (2 x small.cols x channels floats a row).
void expand_band(const Img<float>& small, std::size_t first, std::size_t last, BandBuffers& room) {
  const std::size_t ch = small.channels;
  const std::size_t in_len = small.cols * ch;
  const std::size_t up_cols = 2 * small.cols;
  const std::size_t up_len = up_cols * ch;
  // Stuffed rows s0 to s1 are the band plus its filter margin, clipped to the 2 x small.rows
  // stuffed image: small.rows = 3, first = 0, last = 6 gives rows 0 to 6.
  const std::size_t s0 = first >= kRadius ? first - kRadius : 0;
  const std::size_t s1 = std::min(2 * small.rows, last + kRadius);
  room.stuffed.resize((s1 - s0) * up_len);
  for (std::size_t s = s0; s < s1; ++s) {
    float* to = room.stuffed.data() + (s - s0) * up_len;
    // Odd stuffed rows are all zero. Even row s copies small row s / 2 into the even columns, with
    // zeros in the odd ones.
    if (s % 2 != 0) {
      std::fill(to, to + up_len, 0.0f);
      continue;
    }
    const float* from = small.data.data() + (s / 2) * in_len;
    for (std::size_t c = 0; c < small.cols; ++c) {
      for (std::size_t k = 0; k < ch; ++k) {
        to[2 * c * ch + k] = from[c * ch + k];
        to[(2 * c + 1) * ch + k] = 0.0f;
      }
    }
  }
  // Rows stay up_len floats apart even when fewer columns are wanted, so readers step by that
  // stride and take only the columns they need.
  room.filtered.resize((last - first) * up_len);
  cv::sep_filter_band(room.stuffed.data(), s1 - s0, up_cols, ch, first - s0, last - s0,
                      kExpandKernel, kExpandKernel, cv::Border::Reflect, room.filtered.data());
}

void check_expand(const Img<float>& img, std::size_t out_rows, std::size_t out_cols) {
  // A 3-row image allows up to 6 output rows (half_up(6) = 3); 7 would need a fourth row.
  if (half_up(out_rows) > img.rows || half_up(out_cols) > img.cols) {
    programming_error("expand to " + std::to_string(out_rows) + "x" + std::to_string(out_cols) +
                      " is more than twice " + std::to_string(img.rows) + "x" +
                      std::to_string(img.cols));
  }
}

// a op= b sample by sample over the shorter of the two.
void add_into(Img<float>& a, const Img<float>& b) {
  // Indices are flat, so when the channel counts differ, samples pair by position in memory, not
  // by pixel.
  const std::size_t n = std::min(a.data.size(), b.data.size());
  float* __restrict pa = a.data.data();
  const float* __restrict pb = b.data.data();
  for (std::size_t i = 0; i < n; ++i) pa[i] += pb[i];
}

}  // namespace

// ---- bands -------------------------------------------------------------

Rows::Rows(const Img<float>& img) noexcept
    : data_(img.data.data()), kind_(Kind::F32), rows_(img.rows), cols_(img.cols), channels_(img.channels) {}
Rows::Rows(const Img<std::uint8_t>& img) noexcept
    : data_(img.data.data()), kind_(Kind::U8), rows_(img.rows), cols_(img.cols), channels_(img.channels) {}
Rows::Rows(const Img<std::uint16_t>& img) noexcept
    : data_(img.data.data()), kind_(Kind::U16), rows_(img.rows), cols_(img.cols), channels_(img.channels) {}

// For F32, room is untouched and the pointer aliases the image. For U8 and U16, each value fits a
// float's mantissa, so the conversion is exact.
const float* Rows::get(std::size_t first, std::size_t last, mat::Samples<float>& room) const {
  const std::size_t len = row_len();
  if (kind_ == Kind::F32) return static_cast<const float*>(data_) + first * len;
  const std::size_t n = (last - first) * len;
  room.resize(n);
  float* out = room.data();
  if (kind_ == Kind::U8) {
    const auto* in = static_cast<const std::uint8_t*>(data_) + first * len;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
  } else {
    const auto* in = static_cast<const std::uint16_t*>(data_) + first * len;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
  }
  return out;
}

struct BandRooms::Impl {
  // Each thread gets its own BandBuffers on its first local() call and keeps it while the
  // BandRooms lives.
  oneapi::tbb::enumerable_thread_specific<BandBuffers> buffers;
};

BandRooms::BandRooms() : impl_(std::make_unique<Impl>()) {}
BandRooms::~BandRooms() = default;
BandBuffers& BandRooms::local() { return impl_->buffers.local(); }

std::size_t band_rows(std::size_t rows, std::size_t most) {
  const std::size_t parts = 4 * pool::thread_count();
  // Aims for four bands per pool thread, at least 4 rows each and at most `most`. With 1000 rows
  // and 8 threads, 32 parts give 32 rows, clamped to 16 for a reduction. With 10 rows, 1 is raised
  // to 4.
  return std::clamp<std::size_t>((rows + parts - 1) / parts, 4, std::max<std::size_t>(most, 4));
}

void reduce_into(const Rows& src, Img<float>& small, BandRooms& rooms) {
  const std::size_t rows = half_up(src.rows());
  small.reshape_for_overwrite(rows, half_up(src.cols()), src.channels());
  // A zero side or zero channels leaves nothing to filter.
  if (small.data.empty()) return;
  pool::for_ranges(rows, band_rows(rows, kMostReduceRows), [&](std::size_t first, std::size_t last) {
    reduce_band(src, small, first, last, rooms.local());
  });
}

void expand_bands(const Img<float>& small, std::size_t out_rows, std::size_t out_cols,
                  BandRooms& rooms, const ExpandedBand& use) {
  check_expand(small, out_rows, out_cols);
  if (out_cols == 0 || small.channels == 0) return;
  // A stuffed row is twice small's width, which can be one column more than out_cols.
  const std::size_t stride = 2 * small.cols * small.channels;
  pool::for_ranges(out_rows, band_rows(out_rows, kMostExpandRows),
                   [&](std::size_t first, std::size_t last) {
                     BandBuffers& room = rooms.local();
                     expand_band(small, first, last, room);
                     // `use` gets the same room, so it may use the buffers other than stuffed and
                     // filtered while this band's output is still live.
                     use(first, last, room.filtered.data(), stride, room);
                   });
}

// ---- whole images ------------------------------------------------------

Img<float> reduce(const Img<float>& img) {
  BandRooms rooms;
  Img<float> out;
  reduce_into(Rows(img), out, rooms);
  return out;
}

Img<float> expand(const Img<float>& img, std::size_t out_rows, std::size_t out_cols) {
  check_expand(img, out_rows, out_cols);
  Img<float> out = Img<float>::for_overwrite(out_rows, out_cols, img.channels);
  const std::size_t len = out_cols * img.channels;
  BandRooms rooms;
  expand_bands(img, out_rows, out_cols, rooms,
               [&](std::size_t first, std::size_t last, const float* up, std::size_t stride,
                   BandBuffers&) {
                 for (std::size_t r = first; r < last; ++r) {
                   // Copies only out_cols x channels floats of each row, cropping the extra
                   // stuffed column when out_cols is odd.
                   std::copy_n(up + (r - first) * stride, len, out.data.data() + r * len);
                 }
               });
  return out;
}

std::vector<Img<float>> laplacian_pyramid(Img<float>&& img, std::size_t levels) {
  std::vector<Img<float>> out;
  // levels bands plus the residual, capped at kMaxLevels so a huge count cannot reserve without
  // bound.
  out.reserve(levels < 64 ? levels + 1 : 64);
  BandRooms rooms;
  Img<float> cur = std::move(img);
  for (std::size_t l = 0; l < levels; ++l) {
    Img<float> small;
    reduce_into(Rows(cur), small, rooms);
    // The band is cur minus the expansion, made in place, band by band.
    const std::size_t len = cur.cols * cur.channels;
    // small is half_up of cur on each side, so the size check holds. Subtracting in place works
    // because the expansion reads only small, never cur.
    expand_bands(small, cur.rows, cur.cols, rooms,
                 [&](std::size_t first, std::size_t last, const float* up, std::size_t stride,
                     BandBuffers&) {
                   for (std::size_t r = first; r < last; ++r) {
                     float* __restrict c = cur.data.data() + r * len;
                     const float* __restrict u = up + (r - first) * stride;
                     for (std::size_t i = 0; i < len; ++i) c[i] -= u[i];
                   }
                 });
    out.push_back(std::move(cur));
    // The reduced image becomes the next level. With levels = 0 the result is just the input.
    cur = std::move(small);
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<Img<float>> laplacian_pyramid(const Img<float>& img, std::size_t levels) {
  return laplacian_pyramid(Img<float>(img), levels);
}

namespace {

// Collapses `pyramid`. When it is `owned`, every sum is written over its
// entry, whose samples are read only at the same place.
Img<float> collapse_levels(const std::vector<Img<float>>& pyramid, std::vector<Img<float>>* owned) {
  if (pyramid.empty()) programming_error("reconstruct needs at least one pyramid entry");
  const bool in_place = owned != nullptr;
  BandRooms rooms;
  // Moves the residual out of an owned pyramid instead of copying it.
  Img<float> cur = in_place ? std::move(owned->back()) : pyramid.back();
  // Visits i = size - 2 down to 0; a one-entry pyramid skips the loop and returns its only entry.
  for (std::size_t i = pyramid.size() - 1; i-- > 0;) {
    const Img<float>& entry = pyramid[i];
    // Channel counts are compared before any move, while entry is still whole.
    if (entry.channels != cur.channels) {
      // Only the samples the two have in common add up.
      Img<float> up = expand(cur, entry.rows, entry.cols);
      add_into(up, entry);
      cur = std::move(up);
      continue;
    }
    // In place, sum takes over the entry's storage, so e and out are one buffer. Each out[j] reads
    // e[j] just before writing it, which keeps the in-place write correct.
    Img<float> sum = in_place ? std::move((*owned)[i])
                              : Img<float>::for_overwrite(entry.rows, entry.cols, entry.channels);
    const float* e = in_place ? sum.data.data() : entry.data.data();
    float* out = sum.data.data();
    const std::size_t len = sum.cols * sum.channels;
    expand_bands(cur, sum.rows, sum.cols, rooms,
                 [&](std::size_t first, std::size_t last, const float* up, std::size_t stride,
                     BandBuffers&) {
                   for (std::size_t r = first; r < last; ++r) {
                     const float* u = up + (r - first) * stride;
                     for (std::size_t j = r * len; j < (r + 1) * len; ++j) out[j] = u[j - r * len] + e[j];
                   }
                 });
    cur = std::move(sum);
  }
  return cur;
}

}  // namespace

// The moved pyramid is both read and owned, so each level's sum reuses that entry's buffer.
Img<float> reconstruct(std::vector<Img<float>>&& pyramid) { return collapse_levels(pyramid, &pyramid); }

Img<float> reconstruct(const std::vector<Img<float>>& pyramid) { return collapse_levels(pyramid, nullptr); }

Img<float> region_deviation(const Img<float>& img, std::size_t window) {
  Img<float> mean = cv::box_filter(img, window, window, cv::Border::Reflect);
  const Img<float> meansq = cv::sqr_box_filter(img, window, window, cv::Border::Reflect);
  const std::size_t n = mean.data.size();
  float* m = mean.data.data();
  const float* sq = meansq.data.data();
  for (std::size_t i = 0; i < n; ++i) {
    // Mean of squares minus square of mean. Rounding can make it slightly negative where the
    // window is nearly flat.
    const float d = sq[i] - m[i] * m[i];
    // Also maps -0 to +0 and a NaN variance to 0.
    m[i] = d > 0.0f ? std::sqrt(d) : 0.0f;
  }
  return mean;
}

Img<float> region_entropy(const Img<float>& img, std::size_t window) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const float x : img.data) {
    // Comparisons with NaN are false, so NaN samples never move lo or hi.
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  const float eps = 1e-10f;
  // eps keeps the division finite when every sample is equal; then p = 0, q = 1 and the entropy is
  // about 0.
  const float range = (hi - lo) + eps;
  Img<float> e = Img<float>::for_overwrite(img.rows, img.cols, img.channels);
  const std::size_t n = img.data.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float p = (img.data[i] - lo) / range;
    const float q = 1.0f - p;
    // Binary entropy of p: with lo = 0 and hi = 10, a sample of 5 gives p ≈ 0.5 and about 1 bit.
    // eps keeps log2 away from 0.
    e.data[i] = -p * log2f(p + eps) - q * log2f(q + eps);
  }
  return cv::box_filter(e, window, window, cv::Border::Reflect);
}

std::size_t auto_levels(std::size_t m) noexcept {
  if (m < 17) return 0;
  std::size_t levels = 1;
  std::size_t threshold = 17;
  // m = 17 gives 1 level, 34 gives 2 and 68 gives 3. Six levels need m ≥ 17 x 32 = 544.
  while (levels < 6 && m / 2 >= threshold) {
    threshold *= 2;
    ++levels;
  }
  return levels;
}

std::size_t level_capacity(std::size_t m) noexcept {
  std::size_t levels = 0;
  // m = 5 halves 5 → 3 → 2 → 1, which is 3 levels; m of 0 or 1 gives 0.
  for (; m > 1; m = half_up(m)) ++levels;
  return levels;
}

}  // namespace tessaplane_core::pyramid
