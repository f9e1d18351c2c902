#include "pyramid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "cv.hpp"

namespace tessaplane_core::pyramid {

namespace {

constexpr std::array<float, 5> kReduceKernel = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
// Sums to 2 per axis: makes up for the three zeros stuffed around each sample.
constexpr std::array<float, 5> kExpandKernel = {0.125f, 0.5f, 0.75f, 0.5f, 0.125f};

// a += b sample by sample over the shorter of the two.
void add_into(Img<float>& a, const Img<float>& b) {
  const std::size_t n = std::min(a.data.size(), b.data.size());
  float* __restrict pa = a.data.data();
  const float* __restrict pb = b.data.data();
  for (std::size_t i = 0; i < n; ++i) pa[i] += pb[i];
}

// a -= b sample by sample over the shorter of the two.
void subtract_into(Img<float>& a, const Img<float>& b) {
  const std::size_t n = std::min(a.data.size(), b.data.size());
  float* __restrict pa = a.data.data();
  const float* __restrict pb = b.data.data();
  for (std::size_t i = 0; i < n; ++i) pa[i] -= pb[i];
}

std::size_t half_up(std::size_t v) { return v - v / 2; }

}  // namespace

Img<float> reduce(const Img<float>& img) {
  const Img<float> blurred = cv::sep_filter(img, kReduceKernel, kReduceKernel, cv::Border::Reflect);
  const std::size_t rows = half_up(img.rows);
  const std::size_t cols = half_up(img.cols);
  const std::size_t ch = img.channels;
  Img<float> out = Img<float>::zeros(rows, cols, ch);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = blurred.data.data() + (2 * r) * img.cols * ch;
    float* dst = out.data.data() + r * cols * ch;
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t k = 0; k < ch; ++k) dst[c * ch + k] = src[2 * c * ch + k];
    }
  }
  return out;
}

Img<float> expand(const Img<float>& img, std::size_t out_rows, std::size_t out_cols) {
  if (half_up(out_rows) > img.rows || half_up(out_cols) > img.cols) {
    programming_error("expand to " + std::to_string(out_rows) + "x" + std::to_string(out_cols) +
                      " is more than twice " + std::to_string(img.rows) + "x" +
                      std::to_string(img.cols));
  }
  const std::size_t ch = img.channels;
  const std::size_t up_rows = 2 * img.rows;
  const std::size_t up_cols = 2 * img.cols;
  Img<float> stuffed = Img<float>::zeros(up_rows, up_cols, ch);
  for (std::size_t r = 0; r < img.rows; ++r) {
    const float* src = img.data.data() + r * img.cols * ch;
    float* dst = stuffed.data.data() + (2 * r) * up_cols * ch;
    for (std::size_t c = 0; c < img.cols; ++c) {
      for (std::size_t k = 0; k < ch; ++k) dst[2 * c * ch + k] = src[c * ch + k];
    }
  }
  Img<float> blurred = cv::sep_filter(stuffed, kExpandKernel, kExpandKernel, cv::Border::Reflect);
  if (out_rows == up_rows && out_cols == up_cols) return blurred;
  // Keep the top-left part by moving its rows forward inside the buffer: each
  // row lands at or before where it came from.
  const std::size_t row_len = out_cols * ch;
  float* base = blurred.data.data();
  for (std::size_t r = 1; r < out_rows; ++r) {
    std::memmove(base + r * row_len, base + r * up_cols * ch, row_len * sizeof(float));
  }
  blurred.data.resize(out_rows * row_len);
  blurred.rows = out_rows;
  blurred.cols = out_cols;
  return blurred;
}

std::vector<Img<float>> laplacian_pyramid(Img<float>&& img, std::size_t levels) {
  std::vector<Img<float>> out;
  out.reserve(levels < 64 ? levels + 1 : 64);
  Img<float> cur = std::move(img);
  for (std::size_t l = 0; l < levels; ++l) {
    Img<float> small = reduce(cur);
    const Img<float> up = expand(small, cur.rows, cur.cols);
    subtract_into(cur, up);
    out.push_back(std::move(cur));
    cur = std::move(small);
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<Img<float>> laplacian_pyramid(const Img<float>& img, std::size_t levels) {
  return laplacian_pyramid(Img<float>(img), levels);
}

Img<float> reconstruct(const std::vector<Img<float>>& pyramid) {
  if (pyramid.empty()) programming_error("reconstruct needs at least one pyramid entry");
  Img<float> cur = pyramid.back();
  for (std::size_t i = pyramid.size() - 1; i-- > 0;) {
    const Img<float>& entry = pyramid[i];
    cur = expand(cur, entry.rows, entry.cols);
    add_into(cur, entry);
  }
  return cur;
}

Img<float> region_deviation(const Img<float>& img, std::size_t window) {
  Img<float> mean = cv::box_filter(img, window, window, cv::Border::Reflect);
  const Img<float> meansq = cv::sqr_box_filter(img, window, window, cv::Border::Reflect);
  const std::size_t n = mean.data.size();
  float* m = mean.data.data();
  const float* sq = meansq.data.data();
  for (std::size_t i = 0; i < n; ++i) {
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
  const float range = (hi - lo) + eps;
  Img<float> e = Img<float>::zeros(img.rows, img.cols, img.channels);
  const std::size_t n = img.data.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float p = (img.data[i] - lo) / range;
    const float q = 1.0f - p;
    e.data[i] = -p * log2f(p + eps) - q * log2f(q + eps);
  }
  return cv::box_filter(e, window, window, cv::Border::Reflect);
}

std::size_t auto_levels(std::size_t m) noexcept {
  if (m < 17) return 0;
  std::size_t levels = 1;
  std::size_t threshold = 17;
  while (levels < 6 && m / 2 >= threshold) {
    threshold *= 2;
    ++levels;
  }
  return levels;
}

std::size_t level_capacity(std::size_t m) noexcept {
  std::size_t levels = 0;
  for (; m > 1; m = half_up(m)) ++levels;
  return levels;
}

}  // namespace tessaplane_core::pyramid
