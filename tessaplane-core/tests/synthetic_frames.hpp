// Synthetic frames whose true geometry is known: a band-limited random
// texture (not periodic, no flat borders) and frames cut out of it by known
// affine maps. Shared by the alignment tests and the alignment benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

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
// The scene's depth at (u, v), both 0..1 across the frame's extent in the
// scene: 0 nearest the camera, 1 farthest.
using DepthMap = std::function<double(double u, double v)>;

// A depth running from 0 at the scene's top to 1 at its bottom, with a wave
// across of 0.15.
inline double scene_depth(double u, double v) {
  return 0.85 * v + 0.075 * (1.0 + std::sin(2.0 * std::numbers::pi * (1.3 * u + 0.2)));
}

struct Scene {
  Img<float> fine;
  std::size_t oversample = 1;
  DepthMap depth = scene_depth;
};

// A Gaussian blur of width sigma, its kernel reaching three widths out.
inline Img<float> gaussian(const Img<float>& img, double sigma) {
  const std::size_t k = static_cast<std::size_t>(std::ceil(sigma * 3.0)) * 2 + 1;
  return cv::gaussian_blur(img, k, sigma);
}

// Brings the samples to the given mean and standard deviation.
inline void stretch(Img<float>& img, double to_mean, double to_sd) {
  double sum = 0.0, sq = 0.0;
  for (float v : img.data) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(img.data.size());
  const double mean = sum / n;
  const double sd = std::sqrt(std::max(sq / n - mean * mean, 1e-12));
  for (float& v : img.data) v = static_cast<float>(to_mean + (v - mean) * (to_sd / sd));
}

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
  Img<float> tex = gaussian(noise, fine_sigma);
  stretch(tex, 128.0, 45.0);
  return Scene{std::move(tex), oversample};
}

// Band-limited noise of standard deviation 1 and mean 0 on a rows x cols
// grid, low-passed with `sigma` grid pixels. Broad layers are drawn on a
// coarser grid and enlarged, so that every layer costs about the same.
inline Img<float> noise_layer(std::size_t rows, std::size_t cols, double sigma, Rng& rng) {
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(sigma / 3.0));
  // Coarse grids get a margin of two cells for the enlargement to read.
  const std::size_t pad = step > 1 ? 4 : 0;
  const std::size_t crows = rows / step + pad, ccols = cols / step + pad;
  const double csigma = sigma / static_cast<double>(step);
  Img<float> noise = Img<float>::zeros(crows, ccols, 1);
  for (float& v : noise.data) v = static_cast<float>(rng.uniform() - 0.5);
  Img<float> layer = gaussian(noise, csigma);
  if (step > 1) {
    // Fine pixel q samples coarse position q / step + 1 (inverse map).
    const float f = 1.0f / static_cast<float>(step);
    layer = cv::warp_affine(layer, Affine{f, 0, 1, 0, f, 1}, cols, rows,
                            cv::Interpolation::Cubic, cv::Border::Reflect, true);
  }
  stretch(layer, 0.0, 1.0);
  return layer;
}

// Paints a shape reaching at most r from (cx, cy): the pixels for which
// inside(dx, dy) holds, dx and dy their offsets from that centre, become
// keep times their value plus level.
template <class Inside>
void paint_shape(Img<float>& tex, double cx, double cy, double r, float keep, float level,
                 Inside inside) {
  const std::size_t rows = tex.rows, cols = tex.cols;
  const std::size_t r0 = static_cast<std::size_t>(std::max(0.0, cy - r));
  const std::size_t r1 = std::min(rows, static_cast<std::size_t>(std::max(0.0, cy + r + 1)));
  const std::size_t c0 = static_cast<std::size_t>(std::max(0.0, cx - r));
  const std::size_t c1 = std::min(cols, static_cast<std::size_t>(std::max(0.0, cx + r + 1)));
  for (std::size_t y = r0; y < r1; ++y) {
    for (std::size_t x = c0; x < c1; ++x) {
      float& v = tex.data[y * cols + x];
      if (inside(static_cast<double>(x) - cx, static_cast<double>(y) - cy)) v = keep * v + level;
    }
  }
}

// A scene with detail at several scales, as in a photograph: noise layers
// from a grain of `finest` frame pixels up to broad shading (each layer three
// times wider than the last), and discs of many sizes with hard edges. Mean
// 128, standard deviation about 45.
inline Scene layered_scene(std::size_t width, std::size_t height, std::size_t margin,
                           double finest, std::uint64_t seed, std::size_t oversample = 2) {
  const std::size_t rows = (height + 2 * margin) * oversample;
  const std::size_t cols = (width + 2 * margin) * oversample;
  const double os = static_cast<double>(oversample);
  Rng rng(seed);
  Img<float> tex = Img<float>::zeros(rows, cols, 1);
  for (double sigma = finest; sigma < static_cast<double>(std::max(width, height)) / 8.0;
       sigma *= 3.0) {
    const Img<float> layer = noise_layer(rows, cols, sigma * os, rng);
    for (std::size_t i = 0; i < tex.data.size(); ++i) tex.data[i] += layer.data[i];
  }
  // Discs: radii spread evenly in log between 1/600 and 1/15 of the long side.
  const double long_side = static_cast<double>(std::max(width, height)) * os;
  const double area = static_cast<double>(rows) * static_cast<double>(cols);
  const std::size_t discs = static_cast<std::size_t>(area / (long_side * long_side / 150.0));
  for (std::size_t k = 0; k < discs; ++k) {
    const double r = long_side / 600.0 * std::pow(40.0, rng.uniform());
    const double cx = rng.uniform() * static_cast<double>(cols);
    const double cy = rng.uniform() * static_cast<double>(rows);
    const float level = static_cast<float>((rng.uniform() - 0.5) * 4.0);
    paint_shape(tex, cx, cy, r, 0.3f, level,
                [r](double dx, double dy) { return dx * dx + dy * dy <= r * r; });
  }
  stretch(tex, 128.0, 45.0);
  for (float& v : tex.data) v = std::clamp(v, 4.0f, 251.0f);
  return Scene{std::move(tex), oversample};
}

// A scene laid out like a photograph: regions of fine texture at several
// scales whose strength varies from none (smooth surfaces) to strong, hard-
// edged objects (discs and bars, some with smooth faces) of many sizes, all
// under broad shading; its depth varies smoothly, a tilted plane with a few
// bumps and hollows, stretched to run from 0 to 1 over the frame. Mean 128,
// standard deviation about 45.
inline Scene photo_scene(std::size_t width, std::size_t height, std::size_t margin,
                         double finest, std::uint64_t seed, std::size_t oversample = 2) {
  const std::size_t rows = (height + 2 * margin) * oversample;
  const std::size_t cols = (width + 2 * margin) * oversample;
  const double os = static_cast<double>(oversample);
  const double long_frame = static_cast<double>(std::max(width, height));
  const double long_side = long_frame * os;
  Rng rng(seed);
  // Detail: layers up to a sixtieth of the long side, each scaled by a slowly
  // varying strength that is 0 over about a fifth of the scene.
  const Img<float> strength = noise_layer(rows, cols, long_side / 30.0, rng);
  Img<float> tex = Img<float>::zeros(rows, cols, 1);
  double sigma = finest;
  for (; sigma < long_frame / 60.0; sigma *= 3.0) {
    const Img<float> layer = noise_layer(rows, cols, sigma * os, rng);
    for (std::size_t i = 0; i < tex.data.size(); ++i) {
      tex.data[i] += std::clamp(0.7f + 0.9f * strength.data[i], 0.0f, 2.0f) * layer.data[i];
    }
  }
  // Objects: sizes spread evenly in log between 1/500 and 1/12 of the long
  // side; four in ten have a smooth face.
  const double area = static_cast<double>(rows) * static_cast<double>(cols);
  const std::size_t objects = static_cast<std::size_t>(area / (long_side * long_side / 120.0));
  for (std::size_t k = 0; k < objects; ++k) {
    const double r = long_side / 500.0 * std::pow(40.0, rng.uniform());
    const double cx = rng.uniform() * static_cast<double>(cols);
    const double cy = rng.uniform() * static_cast<double>(rows);
    const float level = static_cast<float>((rng.uniform() - 0.5) * 5.0);
    const float keep = rng.uniform() < 0.4 ? 0.0f : 0.4f;
    const bool bar = rng.uniform() < 0.5;
    const double angle = rng.uniform() * std::numbers::pi;
    const double ca = std::cos(angle), sa = std::sin(angle);
    const double thin = 0.15 + 0.35 * rng.uniform();  // a bar's width over its length
    paint_shape(tex, cx, cy, r, keep, level, [=](double dx, double dy) {
      if (!bar) return dx * dx + dy * dy <= r * r;
      return std::abs(dx * ca + dy * sa) <= r * 0.95 && std::abs(dy * ca - dx * sa) <= r * thin;
    });
  }
  // Broad shading over everything.
  for (; sigma < long_frame / 8.0; sigma *= 3.0) {
    const Img<float> layer = noise_layer(rows, cols, sigma * os, rng);
    for (std::size_t i = 0; i < tex.data.size(); ++i) tex.data[i] += 1.5f * layer.data[i];
  }
  stretch(tex, 128.0, 45.0);
  for (float& v : tex.data) v = std::clamp(v, 4.0f, 251.0f);

  // Depth: plane, bumps and hollows, then stretched to 0..1 over the frame.
  struct Bump {
    double u, v, width, height;
  };
  std::vector<Bump> bumps;
  for (int k = 0; k < 4; ++k) {
    bumps.push_back({rng.uniform(), rng.uniform(), 0.1 + 0.2 * rng.uniform(),
                     (rng.uniform() < 0.5 ? -1.0 : 1.0) * (0.2 + 0.3 * rng.uniform())});
  }
  const double tilt = 0.6 * (rng.uniform() - 0.5);
  auto raw = [bumps, tilt](double u, double v) {
    double z = v + tilt * u;
    for (const Bump& b : bumps) {
      const double du = u - b.u, dv = v - b.v;
      z += b.height * std::exp(-(du * du + dv * dv) / (2.0 * b.width * b.width));
    }
    return z;
  };
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int i = 0; i <= 200; ++i) {
    for (int j = 0; j <= 200; ++j) {
      const double z = raw(i / 200.0, j / 200.0);
      lo = std::min(lo, z);
      hi = std::max(hi, z);
    }
  }
  DepthMap depth = [raw, lo, hi](double u, double v) {
    return std::clamp((raw(u, v) - lo) / (hi - lo), 0.0, 1.0);
  };
  return Scene{std::move(tex), oversample, std::move(depth)};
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

// The frame cut out of the scene: the fine texture is resampled (cubic) on a
// grid `oversample` times finer than the frame's and area-reduced to the
// frame's size.
inline Img<float> render_f32(const Scene& sc, const Map& to_texture, std::size_t width,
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
  return cv::resize_area(big, width, height);
}

inline Img<std::uint8_t> round_u8(const Img<float>& frame) {
  Img<std::uint8_t> out = Img<std::uint8_t>::zeros(frame.rows, frame.cols, 1);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    const float v = std::nearbyint(frame.data[i]);
    out.data[i] = static_cast<std::uint8_t>(!(v > 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v));
  }
  return out;
}

// The frame cut out of the scene, rounded to 8 bits.
inline Img<std::uint8_t> render(const Scene& sc, const Map& to_texture, std::size_t width,
                                std::size_t height) {
  return round_u8(render_f32(sc, to_texture, width, height));
}

// Where a frame is focused. A point of the scene at depth z is blurred by a
// Gaussian of width min(blur_per_depth * max(|z - depth| - sharp, 0),
// max_sigma) frame pixels: `sharp` is half the depth of field. A sweep of the
// focus depth moves the sharp zone through the scene.
struct Focus {
  double depth = 0.5;
  double blur_per_depth = 0.0;
  double max_sigma = 0.0;
  double sharp = 0.0;
};

// The frame at `focus`, rounded to 8 bits, with Gaussian sensor noise of
// `noise` grey levels drawn from `noise_seed`. The per-pixel blur blends
// between blurs whose widths double up to max_sigma.
inline Img<std::uint8_t> render_focused(const Scene& sc, const Map& to_texture, std::size_t width,
                                        std::size_t height, double margin, const Focus& focus,
                                        double noise = 0.0, std::uint64_t noise_seed = 1) {
  Img<float> sharp = render_f32(sc, to_texture, width, height);
  if (focus.max_sigma > 0.0) {
    constexpr std::size_t kLevels = 6;
    double sigmas[kLevels] = {0.0};
    std::vector<Img<float>> blurred;
    blurred.push_back(sharp);
    for (std::size_t j = 1; j < kLevels; ++j) {
      sigmas[j] = focus.max_sigma / static_cast<double>(1u << (kLevels - 1 - j));
      blurred.push_back(gaussian(sharp, sigmas[j]));
    }
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        double u, v;
        to_texture.apply(static_cast<double>(x), static_cast<double>(y), u, v);
        const double z = sc.depth((u - margin) / static_cast<double>(width),
                                  (v - margin) / static_cast<double>(height));
        const double s = std::min(
            focus.blur_per_depth * std::max(std::abs(z - focus.depth) - focus.sharp, 0.0),
            focus.max_sigma);
        std::size_t j = 1;
        while (j + 1 < kLevels && sigmas[j] < s) ++j;
        const double w = std::clamp((s - sigmas[j - 1]) / (sigmas[j] - sigmas[j - 1]), 0.0, 1.0);
        const std::size_t i = y * width + x;
        sharp.data[i] = static_cast<float>((1.0 - w) * blurred[j - 1].data[i] +
                                           w * blurred[j].data[i]);
      }
    }
  }
  if (noise > 0.0) {
    Rng rng(noise_seed);
    for (float& v : sharp.data) {
      // Box-Muller.
      const double u1 = std::max(rng.uniform(), 1e-300), u2 = rng.uniform();
      v += static_cast<float>(noise * std::sqrt(-2.0 * std::log(u1)) *
                              std::cos(2.0 * std::numbers::pi * u2));
    }
  }
  return round_u8(sharp);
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
