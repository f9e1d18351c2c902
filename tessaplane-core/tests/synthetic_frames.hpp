// Synthetic frames whose true geometry is known: a band-limited random
// texture (not periodic, no flat borders) and frames cut out of it by known
// affine maps. Shared by the alignment tests and the alignment benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

#include "affine.hpp"
#include "cv.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::synthetic {

// splitmix64: the same numbers on every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t s_;
};

// A band-limited random texture: white noise low-passed by a Gaussian,
// stretched to a mean of 128 and a standard deviation of 45. It is held
// `oversample` times finer than the frames cut from it, so that resampling it
// at fractional positions adds next to no interpolation error of its own.
struct Scene {
  Img<float> fine;
  std::size_t oversample = 1;
};

// A scene for frames of width x height, with `margin` pixels of texture on
// every side; `sigma` is the low-pass width in frame pixels.
inline Scene scene(std::size_t width, std::size_t height, std::size_t margin, double sigma,
                   std::uint64_t seed, std::size_t oversample = 2) {
  const std::size_t rows = (height + 2 * margin) * oversample;
  const std::size_t cols = (width + 2 * margin) * oversample;
  const double fine_sigma = sigma * static_cast<double>(oversample);
  Rng rng(seed);
  Img<float> noise = Img<float>::zeros(rows, cols, 1);
  for (float& v : noise.data) v = static_cast<float>(rng.uniform() * 255.0);
  const std::size_t k = static_cast<std::size_t>(std::ceil(fine_sigma * 3.0)) * 2 + 1;
  Img<float> tex = cv::gaussian_blur(noise, k, fine_sigma);
  double sum = 0.0, sq = 0.0;
  for (float v : tex.data) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(tex.data.size());
  const double mean = sum / n;
  const double sd = std::sqrt(std::max(sq / n - mean * mean, 1e-12));
  for (float& v : tex.data) v = static_cast<float>(128.0 + (v - mean) * (45.0 / sd));
  return Scene{std::move(tex), oversample};
}

// The geometry of one frame relative to the texture, about the frame's centre:
// texture point = centre + margin + L (p - centre) + shift, with L a rotation
// by `degrees` times diag(1 + scale_x, 1 + scale_y) times the shear
// (1, shear / 0, 1).
struct Pose {
  double degrees = 0.0;
  double scale_x = 0.0;
  double scale_y = 0.0;
  double shear = 0.0;
  double shift_x = 0.0;
  double shift_y = 0.0;
};

// Row-major a b tx / c d ty in double precision.
struct Map {
  double a = 1, b = 0, tx = 0, c = 0, d = 1, ty = 0;

  Map then(const Map& p) const {  // p after *this
    return {p.a * a + p.b * c, p.a * b + p.b * d, p.a * tx + p.b * ty + p.tx,
            p.c * a + p.d * c, p.c * b + p.d * d, p.c * tx + p.d * ty + p.ty};
  }
  Map inverse() const {
    const double det = a * d - b * c;
    const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    return {ia, ib, -(ia * tx + ib * ty), ic, id, -(ic * tx + id * ty)};
  }
  void apply(double x, double y, double& ox, double& oy) const {
    ox = a * x + b * y + tx;
    oy = c * x + d * y + ty;
  }
  Affine to_affine() const {
    return {static_cast<float>(a), static_cast<float>(b), static_cast<float>(tx),
            static_cast<float>(c), static_cast<float>(d), static_cast<float>(ty)};
  }
  static Map from(const Affine& w) { return {w.a, w.b, w.tx, w.c, w.d, w.ty}; }
};

// Frame pixel -> texture pixel.
inline Map frame_to_texture(const Pose& pose, std::size_t width, std::size_t height,
                            double margin) {
  const double r = pose.degrees * std::numbers::pi / 180.0;
  const double cr = std::cos(r), sr = std::sin(r);
  const double sx = 1.0 + pose.scale_x, sy = 1.0 + pose.scale_y;
  // Rot * diag(sx, sy) * (1 shear / 0 1)
  const double a = cr * sx, b = cr * sx * pose.shear - sr * sy;
  const double c = sr * sx, d = sr * sx * pose.shear + cr * sy;
  const double cx = (static_cast<double>(width) - 1.0) / 2.0;
  const double cy = (static_cast<double>(height) - 1.0) / 2.0;
  return {a, b, cx + margin + pose.shift_x - (a * cx + b * cy),
          c, d, cy + margin + pose.shift_y - (c * cx + d * cy)};
}

// The frame cut out of the scene, rounded to 8 bits: the fine texture is
// resampled (cubic) on a grid `oversample` times finer than the frame's and
// area-reduced to the frame's size.
inline Img<std::uint8_t> render(const Scene& sc, const Map& to_texture, std::size_t width,
                                std::size_t height) {
  // Fine pixel q and frame pixel p share a centre when q = f p + o.
  const double f = static_cast<double>(sc.oversample);
  const double o = (f - 1.0) / 2.0;
  const Map& t = to_texture;
  const Map fine{t.a, t.b, f * t.tx + o * (1.0 - t.a - t.b),
                 t.c, t.d, f * t.ty + o * (1.0 - t.c - t.d)};
  Img<float> big = cv::warp_affine(sc.fine, fine.to_affine(), width * sc.oversample,
                                   height * sc.oversample, cv::Interpolation::Cubic,
                                   cv::Border::Reflect, true);
  Img<float> frame = cv::resize_area(big, width, height);
  Img<std::uint8_t> out = Img<std::uint8_t>::zeros(height, width, 1);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    const float v = std::nearbyint(frame.data[i]);
    out.data[i] = static_cast<std::uint8_t>(!(v > 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v));
  }
  return out;
}

inline ImageBuf to_rgb(const Img<std::uint8_t>& gray) {
  Img<std::uint8_t> rgb = Img<std::uint8_t>::zeros(gray.rows, gray.cols, 3);
  for (std::size_t i = 0; i < gray.data.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) rgb.data[i * 3 + k] = gray.data[i];
  }
  return ImageBuf(std::move(rgb));
}

// The largest distance, over the four frame corners, between where the two
// maps send them (infinite when a map holds NaN).
inline double corner_error(const Map& got, const Map& truth, std::size_t width,
                           std::size_t height) {
  const double xs[2] = {0.0, static_cast<double>(width) - 1.0};
  const double ys[2] = {0.0, static_cast<double>(height) - 1.0};
  double worst = 0.0;
  for (double x : xs) {
    for (double y : ys) {
      double gx, gy, tx, ty;
      got.apply(x, y, gx, gy);
      truth.apply(x, y, tx, ty);
      const double e = std::hypot(gx - tx, gy - ty);
      if (std::isnan(e)) return std::numeric_limits<double>::infinity();
      worst = std::max(worst, e);
    }
  }
  return worst;
}

}  // namespace tessaplane_core::synthetic
