// Double-precision versions of the filters the engine runs on OpenCV, written
// from their definitions, so that tests can work out exact expected values
// without calling the code they check.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "mat.hpp"

namespace tessaplane_core::test_support {

// rows x cols x channels doubles, row-major with the channels interleaved.
struct Plane {
  std::size_t rows = 0, cols = 0, channels = 1;
  std::vector<double> v;

  static Plane zeros(std::size_t rows, std::size_t cols, std::size_t channels = 1) {
    return Plane{rows, cols, channels, std::vector<double>(rows * cols * channels, 0.0)};
  }
  template <class T>
  static Plane of(const Img<T>& img) {
    Plane p = zeros(img.rows, img.cols, img.channels);
    for (std::size_t i = 0; i < img.data.size(); ++i) p.v[i] = static_cast<double>(img.data[i]);
    return p;
  }
  double& at(std::size_t r, std::size_t c, std::size_t k = 0) { return v[(r * cols + c) * channels + k]; }
  double at(std::size_t r, std::size_t c, std::size_t k = 0) const { return v[(r * cols + c) * channels + k]; }
};

// Mirror borders: `Repeat` repeats the edge sample (cba|abc), `NoRepeat` does
// not (dcb|abc).
enum class Edge { Repeat, NoRepeat };

// Position p folded back into 0 .. n - 1, reflecting as often as a kernel
// wider than the image needs.
inline std::size_t fold(long long p, long long n, Edge edge) {
  if (n == 1) return 0;
  const long long d = edge == Edge::Repeat ? 0 : 1;
  while (p < 0 || p >= n) p = p < 0 ? -p - 1 + d : 2 * n - 1 - p - d;
  return static_cast<std::size_t>(p);
}

// Correlation with kx along each row and ky along each column, each kernel
// anchored at its middle (size / 2, the later one for an even size).
inline Plane sep_correlate(const Plane& in, std::span<const double> kx, std::span<const double> ky, Edge edge) {
  Plane out = Plane::zeros(in.rows, in.cols, in.channels);
  const long long ax = static_cast<long long>(kx.size() / 2), ay = static_cast<long long>(ky.size() / 2);
  const long long rows = static_cast<long long>(in.rows), cols = static_cast<long long>(in.cols);
  for (long long r = 0; r < rows; ++r) {
    for (long long c = 0; c < cols; ++c) {
      for (std::size_t k = 0; k < in.channels; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < ky.size(); ++i) {
          const std::size_t rr = fold(r + static_cast<long long>(i) - ay, rows, edge);
          for (std::size_t j = 0; j < kx.size(); ++j) {
            s += ky[i] * kx[j] * in.at(rr, fold(c + static_cast<long long>(j) - ax, cols, edge), k);
          }
        }
        out.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c), k) = s;
      }
    }
  }
  return out;
}

// The pyramid's resampling steps, for Plane and Img alike: every second
// sample along both axes starting with the first, each sample followed by a
// zero along both axes (twice the size), and the top-left rows x cols.
template <class Image>
Image even_samples(const Image& in) {
  Image out = Image::zeros((in.rows + 1) / 2, (in.cols + 1) / 2, in.channels);
  for (std::size_t r = 0; r < out.rows; ++r)
    for (std::size_t c = 0; c < out.cols; ++c)
      for (std::size_t k = 0; k < in.channels; ++k) out.at(r, c, k) = in.at(2 * r, 2 * c, k);
  return out;
}

template <class Image>
Image zero_stuffed(const Image& in) {
  Image out = Image::zeros(2 * in.rows, 2 * in.cols, in.channels);
  for (std::size_t r = 0; r < in.rows; ++r)
    for (std::size_t c = 0; c < in.cols; ++c)
      for (std::size_t k = 0; k < in.channels; ++k) out.at(2 * r, 2 * c, k) = in.at(r, c, k);
  return out;
}

template <class Image>
Image top_left(const Image& in, std::size_t rows, std::size_t cols) {
  Image out = Image::zeros(rows, cols, in.channels);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      for (std::size_t k = 0; k < in.channels; ++k) out.at(r, c, k) = in.at(r, c, k);
  return out;
}

// The mean of the samples (or of their squares) over a w x w window.
inline Plane window_mean(const Plane& in, std::size_t w, Edge edge, bool squared = false) {
  Plane src = in;
  if (squared) {
    for (double& x : src.v) x *= x;
  }
  const std::vector<double> k(w, 1.0 / static_cast<double>(w));
  return sep_correlate(src, k, k, edge);
}

}  // namespace tessaplane_core::test_support
