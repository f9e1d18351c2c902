/*
 * Measures single frames for focus and registration. Each entry first shrinks a frame with
 * reduce_to so that its long side fits a cap, then works at that size and divides any translation
 * by the scale to give full-size pixels. Preparation for registration equalises the reduced bytes
 * with CLAHE and derives an in-focus mask by thresholding smoothed Laplacian energy at a
 * percentile; combine_masks then picks the mask for a pair. Culling scores each source through
 * tenengrad_score_map and score_map_to_scalar, and keep_flags then decides which frames survive.
 */
#include "focus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cv.hpp"
#include "fft.hpp"
#include "pool.hpp"

namespace tessaplane_core::focus {

namespace {

using F32 = Img<float>;
using U8 = Img<std::uint8_t>;

// Copies every byte of every channel as an unscaled float, so the values stay in 0..255.
F32 to_f32(const U8& img) {
  F32 out = F32::for_overwrite(img.rows, img.cols, img.channels);
  for (std::size_t i = 0; i < img.data.size(); ++i) out.data[i] = static_cast<float>(img.data[i]);
  return out;
}

// Half to even under the default rounding mode, never below one pixel: a very
// elongated frame would otherwise reduce its short side to nothing.
std::size_t reduced_side(double scale, std::size_t side) {
  // For example, scale 0.5 turns a side of 5 into nearbyint(2.5) = 2 and a side of 3 into
  // nearbyint(1.5) = 2. A product below one half rounds to 0 and is lifted to 1.
  const double v = std::nearbyint(scale * static_cast<double>(side));
  return v >= 1.0 ? static_cast<std::size_t>(v) : 1;
}

}  // namespace

// ---- size reduction -----------------------------------------------------

Reduction reduce_to(std::size_t rows, std::size_t cols, std::size_t cap) {
  const std::size_t long_side = std::max(rows, cols);
  // Width comes from cols and height from rows. For 4000 cols by 3000 rows with cap 1024, scale is
  // 1024/4000 = 0.256 and the sides become 1024 by 768.
  if (long_side <= cap) return Reduction{1.0, cols, rows, false};
  const double scale = static_cast<double>(cap) / static_cast<double>(long_side);
  return Reduction{scale, reduced_side(scale, cols), reduced_side(scale, rows), true};
}

// ---- phase correlation --------------------------------------------------

std::pair<double, double> phase_correlation_translation(const Img<std::uint8_t>& a,
                                                        const Img<std::uint8_t>& b,
                                                        std::size_t max_side) {
  const Reduction r = reduce_to(a.rows, a.cols, max_side);
  // b goes to a's reduced size: the result is in a's pixels. The two copies
  // are independent, and at full working size each is a sizeable job.
  std::vector<F32> copies = pool::parallel_map<F32>(2, [&](std::size_t i) {
    // Index 0 yields a and index 1 yields b, and both are resized to a's reduced size. When no
    // reduction happens, b keeps its own size, so unreduced frames must already match or the
    // correlation rejects them.
    F32 f = to_f32(i == 0 ? a : b);
    if (r.reduced) return cv::resize_area(f, r.width, r.height);
    return f;
  });
  // Passing b first gives the shift with b(x, y) ~ a(x + dx, y + dy). Dividing by the scale turns
  // reduced pixels into a's full pixels: 2.56 at scale 0.256 becomes 10.
  const auto [dx, dy] = fft::phase_correlate(copies[1], copies[0]);
  return {dx / r.scale, dy / r.scale};
}

CorrelationSpectrum correlation_spectrum(const Img<std::uint8_t>& frame, std::size_t max_side) {
  // Each frame is reduced by its own size, so two spectra can be correlated only when their
  // reduced sizes agree, which fft::phase_correlate checks.
  const Reduction r = reduce_to(frame.rows, frame.cols, max_side);
  F32 f = to_f32(frame);
  if (r.reduced) f = cv::resize_area(f, r.width, r.height);
  return CorrelationSpectrum{fft::spectrum(f), r.scale};
}

std::pair<double, double> phase_correlation_translation(const CorrelationSpectrum& a,
                                                        const CorrelationSpectrum& b,
                                                        fft::CorrelationScratch& scratch) {
  // The argument order matches the image version; only a's scale converts the result, and b's
  // scale is never read.
  const auto [dx, dy] = fft::phase_correlate(b.spectrum, a.spectrum, scratch);
  return {dx / a.scale, dy / a.scale};
}

// ---- frame preparation for registration ---------------------------------

PreparedBytes prepare_bytes_for_ecc(const Img<std::uint8_t>& gray, std::size_t cap) {
  const Reduction r = reduce_to(gray.rows, gray.cols, cap);
  PreparedBytes out;
  // CLAHE with clip limit 2.0 on an 8 x 8 tile grid runs after the reduction, so the equalised
  // image and the mask below both have the reduced size.
  out.image = r.reduced ? cv::clahe(cv::resize_area_u8(gray, r.width, r.height), 2.0, 8, 8)
                        : cv::clahe(gray, 2.0, 8, 8);
  // At the 30th percentile, the mask keeps each pixel whose smoothed energy is at or above that
  // value, before dilation.
  out.mask = focus_mask(out.image, 30.0);
  out.scale = r.scale;
  return out;
}

Img<float> prepared_image(const PreparedBytes& prepared) { return to_f32(prepared.image); }

Prepared prepare_for_ecc(const Img<std::uint8_t>& gray, std::size_t cap) {
  PreparedBytes bytes = prepare_bytes_for_ecc(gray, cap);
  Prepared out;
  out.image = prepared_image(bytes);
  // The mask is moved rather than copied, and the byte image is dropped once it has been
  // converted.
  out.mask = std::move(bytes.mask);
  out.scale = bytes.scale;
  return out;
}

Img<std::uint8_t> focus_mask(const Img<std::uint8_t>& gray, double p) {
  // The Laplacian response is squared in place so that it is non-negative, then blurred so the
  // threshold compares neighbourhood averages.
  F32 energy = cv::laplacian3(to_f32(gray));
  for (float& v : energy.data) v *= v;
  const F32 smooth = cv::gaussian_blur(energy, 15, 0.0);
  const float t = percentile(smooth.data, p);
  U8 mask = U8::zeros(smooth.rows, smooth.cols, smooth.channels);
  for (std::size_t i = 0; i < smooth.data.size(); ++i) {
    mask.data[i] = smooth.data[i] >= t ? 255 : 0;  // NaN compares false: 0
  }
  // Dilation with a 7 x 7 ellipse widens each kept region by up to three pixels.
  return cv::dilate_ellipse(mask, 7, 7);
}

// Ordering with NaN: less-than never calls a NaN smaller than anything, yet a
// selection with such a comparator is undefined behaviour. NaN values are
// therefore ordered after every number (a NaN is never less than a number,
// consistent with that rule): they are moved to the end first and the
// selection runs on the numbers alone. A position that falls among the NaNs
// reads NaN, so does an interpolation that involves one. Without NaN this is
// exactly the plain selection.
float percentile(std::span<const float> values, double p) {
  const std::size_t n = values.size();
  if (n == 0) programming_error("percentile of no values");
  // The negated test also rejects a NaN p.
  if (!(p <= 100.0)) programming_error("percentile above 100: " + std::to_string(p));

  // Example: n = 5 and p = 30 give rank 1.2, so lo = 1 and the result is the second smallest value
  // plus 0.2 of the gap to the third smallest.
  const double rank = p / 100.0 * (static_cast<double>(n) - 1.0);
  const double floor_rank = std::floor(rank);
  const std::size_t lo = floor_rank > 0.0 ? static_cast<std::size_t>(floor_rank) : 0;
  if (lo >= n) programming_error("percentile position out of range");

  std::vector<float> v(values.begin(), values.end());
  const auto numbers_end =
      std::partition(v.begin(), v.end(), [](float x) { return !std::isnan(x); });
  const std::size_t m = static_cast<std::size_t>(numbers_end - v.begin());
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();

  float v_lo = nan;
  if (lo < m) {
    // Running the selection over the numbers only puts the lo-th smallest number at v[lo] and
    // every larger or equal number after it.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), numbers_end);
    v_lo = v[lo];
  }
  // An integral rank needs no interpolation.
  if (std::ceil(rank) == static_cast<double>(lo)) return v_lo;

  float v_hi = nan;
  if (lo + 1 < m) {
    // After the selection, every number past lo is at least v[lo], so their minimum is the next
    // order statistic without a second selection.
    v_hi = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo + 1), numbers_end);
  }
  const float f = static_cast<float>(rank - static_cast<double>(lo));
  return v_lo + (v_hi - v_lo) * f;
}

std::optional<Img<std::uint8_t>> combine_masks(const Img<std::uint8_t>& a,
                                               const Img<std::uint8_t>& b) {
  if (a.rows != b.rows || a.cols != b.cols) programming_error("masks to combine differ in size");
  // Only the first rows x cols bytes of each mask are read, whatever the channel count.
  const std::size_t n = a.rows * a.cols;
  if (n == 0) return std::nullopt;
  if (a.data.size() < n || b.data.size() < n) programming_error("mask buffer too short");

  // A pair needs at least this many shared pixels for a meaningful mask.
  constexpr std::size_t kMinPixels = 100;
  U8 out = U8::zeros(a.rows, a.cols, 1);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // With 0/255 masks, bitwise AND gives the intersection, and OR below gives the union.
    out.data[i] = a.data[i] & b.data[i];
    count += out.data[i] != 0;
  }
  if (count >= kMinPixels) return out;
  // The intersection is too small, so the same buffer is rewritten with the union and counted
  // again.
  count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.data[i] = a.data[i] | b.data[i];
    count += out.data[i] != 0;
  }
  if (count >= kMinPixels) return out;
  return std::nullopt;
}

// ---- focus scoring and culling -----------------------------------------

std::vector<std::size_t> CullResult::kept_indices() const {
  std::vector<std::size_t> out;
  for (const auto& e : entries) {
    // Indices come out in entry order, which is frame order.
    if (e.kept) out.push_back(e.index);
  }
  return out;
}

Result<Img<float>> tenengrad_score_map(const Source& source, std::size_t width, std::size_t height,
                                       int ksize, std::size_t max_dim) {
  Img<std::uint8_t> storage;
  // lent points at the frame, possibly inside storage, so storage must stay alive while frame is
  // used.
  auto lent = image_source::u8_at(source, width, height, storage);
  if (!lent) return Error(std::move(lent).error());
  const Img<std::uint8_t>* frame = *lent;
  const Reduction r = reduce_to(frame->rows, frame->cols, max_dim);
  if (r.reduced) {
    // The resized image is built before it is assigned, so the source is read first even when
    // frame points into storage.
    storage = cv::resize_area_u8(*frame, r.width, r.height);
    frame = &storage;
  }
  // Gray conversion and CLAHE (clip 2.0, 8 x 8 tiles) run at the reduced size, and the bytes are
  // then scaled to 0..1 for Sobel.
  Img<std::uint8_t> gray = cv::clahe(cv::rgb_to_gray_u8(*frame), 2.0, 8, 8);
  Img<float> unit = Img<float>::for_overwrite(gray.rows, gray.cols, 1);
  for (std::size_t i = 0; i < gray.data.size(); ++i) {
    unit.data[i] = static_cast<float>(gray.data[i]) / 255.0f;
  }
  Img<float> gx = cv::sobel(unit, 1, 0, ksize);
  Img<float> gy = cv::sobel(unit, 0, 1, ksize);
  for (std::size_t i = 0; i < gx.data.size(); ++i) {
    // gx is reused to hold the squared gradient magnitude gx^2 + gy^2 of each pixel.
    gx.data[i] = gx.data[i] * gx.data[i] + gy.data[i] * gy.data[i];
  }
  return gx;
}

double score_map_to_scalar(const Img<float>& map) {
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : map.data) {
    if (v > mx) mx = v;
  }
  // The small offset keeps the division finite on an all-zero map; an empty map skips every loop
  // and scores 0.
  const float denom = mx + 1e-8f;
  Img<float> n = Img<float>::for_overwrite(map.rows, map.cols, map.channels);
  for (std::size_t i = 0; i < map.data.size(); ++i) n.data[i] = map.data[i] / denom;
  // The 31-pixel blur gives the smooth part of the normalised map, and d below is what the blur
  // removes.
  Img<float> g = cv::gaussian_blur(n, 31, 0.0);
  double sum_d = 0.0, sum_g = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n.data.size(); ++i) {
    // Only pixels above 1% of the maximum are counted, and NaN fails this test too.
    if (!(n.data[i] > 0.01f)) continue;
    const float d = n.data[i] - g.data[i];
    sum_d += static_cast<double>(d) * static_cast<double>(d);
    const double gv = static_cast<double>(g.data[i]);
    sum_g += gv * gv;
    ++count;
  }
  if (count == 0 || sum_g == 0.0) return 0.0;
  const double c = static_cast<double>(count);
  // Both means share one count, so the score is the ratio of removed detail energy to smooth
  // energy over the counted pixels.
  return (sum_d / c) / (sum_g / c);
}

std::vector<bool> keep_flags(std::span<const double> scores, double threshold) {
  const std::size_t n = scores.size();
  double mx = -std::numeric_limits<double>::infinity();
  for (double s : scores) {
    if (s > mx) mx = s;
  }
  std::vector<bool> kept(n, false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A best score of exactly 0 keeps every frame, whatever the threshold.
    kept[i] = mx == 0.0 || scores[i] >= threshold;
    count += kept[i] ? 1 : 0;
  }
  if (count <= 1) {
    // NaN ranks below every number so the ordering stays a strict weak order.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool na = std::isnan(scores[a]), nb = std::isnan(scores[b]);
      if (na || nb) return !na && nb;
      return scores[a] > scores[b];
    });
    // When every score is NaN, none passes, and the first two frames are kept.
    for (std::size_t k = 0; k < std::min<std::size_t>(2, n); ++k) kept[order[k]] = true;
  }
  return kept;
}

Result<CullResult> cull_unfocused(std::span<const Source> sources, std::size_t width,
                                  std::size_t height, const Hooks& hooks, double threshold) {
  const std::size_t n = sources.size();
  std::vector<double> scores;
  scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Frames are scored one after another, with Sobel kernel size 5 on a copy reduced to at most
    // 1024 pixels; the first failure ends the whole cull.
    auto map = tenengrad_score_map(sources[i], width, height, 5, 1024);
    if (!map) return std::move(map).error();
    const double score = score_map_to_scalar(*map);
    scores.push_back(score);
    if (hooks.progress) {
      hooks.progress(static_cast<double>(i + 1) / static_cast<double>(n), Stage::Culling,
                     "Scored " + sources[i].label(i) + "  (" + hooks::fixed(score, 4) + ")");
    }
    // A stop request is checked after each frame has been scored and reported.
    if (hooks.should_stop()) return Error::interrupted();
  }
  const std::vector<bool> kept = keep_flags(scores, threshold);
  CullResult result;
  result.threshold = threshold;
  result.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    result.entries.push_back({sources[i].label(i), i, scores[i], kept[i]});
    if (!kept[i]) ++result.rejected;
  }
  // keep_flags keeps at least min(2, n) frames, so this error occurs only when fewer than two
  // sources are given.
  if (n - result.rejected < 2) {
    return Error::message(
        "Fewer than 2 images survived culling. Lower the cull threshold or disable culling.");
  }
  return result;
}

}  // namespace tessaplane_core::focus
