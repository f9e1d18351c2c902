#include "ecc.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cv.hpp"
#include "pool.hpp"

namespace tessaplane_core::ecc {

namespace {

using F32 = Img<float>;
using U8 = Img<std::uint8_t>;

// A pivot this small means the hessian carries no information in that
// direction; the zero inverse then leaves the warp where it is.
constexpr double kPivotFloor = 1e-30;

void normals_merge(Normals& into, const Normals& from) noexcept { into.merge(from); }

}  // namespace

// Gauss-Jordan elimination with partial pivoting on a copy of h.
std::array<double, 36> invert(const std::array<double, 36>& h) {
  std::array<double, 36> a = h;
  std::array<double, 36> inv{};
  for (std::size_t i = 0; i < 6; ++i) inv[i * 7] = 1.0;
  for (std::size_t j = 0; j < 6; ++j) {
    std::size_t r = j;
    double best = std::abs(a[j * 6 + j]);
    for (std::size_t k = j + 1; k < 6; ++k) {
      const double v = std::abs(a[k * 6 + j]);
      if (v > best) {
        best = v;
        r = k;
      }
    }
    if (best < kPivotFloor) return std::array<double, 36>{};
    if (r != j) {
      for (std::size_t c = 0; c < 6; ++c) {
        std::swap(a[j * 6 + c], a[r * 6 + c]);
        std::swap(inv[j * 6 + c], inv[r * 6 + c]);
      }
    }
    const double pivot = a[j * 6 + j];
    for (std::size_t c = 0; c < 6; ++c) {
      a[j * 6 + c] /= pivot;
      inv[j * 6 + c] /= pivot;
    }
    for (std::size_t k = 0; k < 6; ++k) {
      if (k == j) continue;
      const double f = a[k * 6 + j];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < 6; ++c) {
        a[k * 6 + c] -= f * a[j * 6 + c];
        inv[k * 6 + c] -= f * inv[j * 6 + c];
      }
    }
  }
  return inv;
}

namespace {

double dot6(const std::array<double, 6>& x, const std::array<double, 6>& y) {
  double s = 0.0;
  for (std::size_t k = 0; k < 6; ++k) s += x[k] * y[k];
  return s;
}

// The Jacobian of the warped input with respect to (a, c, b, d, tx, ty) at
// template pixel (x, y): products in single precision, then widened.
struct Jacobian {
  double j[6];
  Jacobian(float x, float y, float gx, float gy) noexcept
      : j{static_cast<double>(x * gx), static_cast<double>(x * gy), static_cast<double>(y * gx),
          static_cast<double>(y * gy), static_cast<double>(gx), static_cast<double>(gy)} {}
};

// The images one iteration works on, all on the template's grid.
struct Planes {
  const float* gx;
  const float* gy;
  const float* input;         // warped, zero-mean inside the warped mask, 0 elsewhere
  const float* templ;         // the filtered template as it is
  const std::uint8_t* mask;   // the warped mask
  float templ_mean;           // over the warped mask
  std::size_t rows;
  std::size_t cols;

  // The zero-mean template: less its mean inside the warped mask, 0 elsewhere.
  float zero_mean_templ(std::size_t i) const noexcept {
    return mask[i] != 0 ? templ[i] - templ_mean : 0.0f;
  }
};

Normals accumulate_normals(const Planes& p) {
  Normals total = pool::parallel_fold(
      p.rows, Normals::zero(),
      [&p](Normals& acc, std::size_t begin, std::size_t end) {
        // Local sums so the per-pixel loop works on registers and the stack,
        // not through the shared partial's reference.
        double h[21] = {};
        double ip[6] = {};
        double tp[6] = {};
        for (std::size_t y = begin; y < end; ++y) {
          const std::size_t row = y * p.cols;
          const float yf = static_cast<float>(y);
          for (std::size_t x = 0; x < p.cols; ++x) {
            const std::size_t i = row + x;
            const Jacobian J(static_cast<float>(x), yf, p.gx[i], p.gy[i]);
            std::size_t k = 0;
            for (std::size_t a = 0; a < 6; ++a) {
              for (std::size_t b = a; b < 6; ++b) h[k++] += J.j[a] * J.j[b];
            }
            const double wi = static_cast<double>(p.input[i]);
            const double wt = static_cast<double>(p.zero_mean_templ(i));
            for (std::size_t a = 0; a < 6; ++a) {
              ip[a] += J.j[a] * wi;
              tp[a] += J.j[a] * wt;
            }
          }
        }
        std::size_t k = 0;
        for (std::size_t a = 0; a < 6; ++a) {
          for (std::size_t b = a; b < 6; ++b) acc.hessian[a * 6 + b] += h[k++];
          acc.image_projection[a] += ip[a];
          acc.template_projection[a] += tp[a];
        }
      },
      normals_merge);
  // Only the upper triangle was summed; mirror it once.
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < a; ++b) total.hessian[a * 6 + b] = total.hessian[b * 6 + a];
  }
  return total;
}

std::array<double, 6> project_error(const Planes& p, float lambda) {
  using Six = std::array<double, 6>;
  return pool::parallel_fold(
      p.rows, Six{},
      [&p, lambda](Six& acc, std::size_t begin, std::size_t end) {
        double ep[6] = {};
        for (std::size_t y = begin; y < end; ++y) {
          const std::size_t row = y * p.cols;
          const float yf = static_cast<float>(y);
          for (std::size_t x = 0; x < p.cols; ++x) {
            const std::size_t i = row + x;
            const Jacobian J(static_cast<float>(x), yf, p.gx[i], p.gy[i]);
            const double e = static_cast<double>(lambda * p.zero_mean_templ(i) - p.input[i]);
            for (std::size_t a = 0; a < 6; ++a) ep[a] += J.j[a] * e;
          }
        }
        for (std::size_t a = 0; a < 6; ++a) acc[a] += ep[a];
      },
      [](Six& into, const Six& from) {
        for (std::size_t a = 0; a < 6; ++a) into[a] += from[a];
      });
}

// The 0/1 mask of the pixels taking part, smoothed by the pre-filter so that
// isolated pixels drop out and pinholes close, into ws.mask. The gradient
// buffers, not yet in use, are the smoothing's room.
void prewarp_mask(const U8* mask, std::size_t rows, std::size_t cols, std::size_t gauss_size,
                  Workspace& ws) {
  ws.mask.reshape_for_overwrite(rows, cols, 1);
  const std::size_t n = ws.mask.data.size();
  if (mask) {
    for (std::size_t i = 0; i < n; ++i) ws.mask.data[i] = mask->data[i] != 0 ? 1 : 0;
  } else {
    std::fill(ws.mask.data.begin(), ws.mask.data.end(), std::uint8_t{1});
  }
  if (gauss_size > 1) {
    F32& ones = ws.gx;
    ones.reshape_for_overwrite(rows, cols, 1);
    for (std::size_t i = 0; i < n; ++i) ones.data[i] = static_cast<float>(ws.mask.data[i]);
    cv::gaussian_blur_into(ones, gauss_size, 0.0, ws.gy);
    for (std::size_t i = 0; i < n; ++i) {
      // Round half to even, clamp to a byte: above 0.5 stays, 0.5 leaves.
      const float v = std::nearbyint(ws.gy.data[i]);
      const float byte = v > 255.0f ? 255.0f : (v > 0.0f ? v : 0.0f);
      ws.mask.data[i] = static_cast<std::uint8_t>(byte);
    }
  }
}

void check_inputs(const Img<float>& templ, const Img<float>& input, const U8* mask) {
  if (templ.channels != 1 || input.channels != 1) {
    programming_error("ECC operates on single-channel images");
  }
  if (mask && (mask->channels != 1 || mask->rows != input.rows || mask->cols != input.cols)) {
    programming_error("ECC mask must be single channel and of the input's size");
  }
}

F32 gradient_kernel(std::size_t rows, std::size_t cols) {
  F32 k = F32::zeros(rows, cols, 1);
  k.data[0] = -0.5f;
  k.data[2] = 0.5f;
  return k;
}

}  // namespace

void Normals::merge(const Normals& other) noexcept {
  for (std::size_t i = 0; i < 36; ++i) hessian[i] += other.hessian[i];
  for (std::size_t i = 0; i < 6; ++i) {
    image_projection[i] += other.image_projection[i];
    template_projection[i] += other.template_projection[i];
  }
}

std::array<double, 6> mat_vec(const std::array<double, 36>& m, const std::array<double, 6>& v) {
  std::array<double, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < 6; ++j) s += m[6 * i + j] * v[j];
    out[i] = s;
  }
  return out;
}

EccOutcome find_transform_ecc_verbose(const Img<float>& templ, const Img<float>& input,
                                      const Affine& warp, std::size_t max_iterations,
                                      double epsilon, const Img<std::uint8_t>* mask,
                                      std::size_t gauss_size) {
  check_inputs(templ, input, mask);
  Workspace ws;
  return find_transform_ecc_filtered(cv::gaussian_blur(templ, gauss_size, 0.0),
                                     cv::gaussian_blur(input, gauss_size, 0.0), warp,
                                     max_iterations, epsilon, mask, gauss_size, ws);
}

EccOutcome find_transform_ecc_filtered(const Img<float>& templ, const Img<float>& input,
                                       const Affine& warp, std::size_t max_iterations,
                                       double epsilon, const Img<std::uint8_t>* mask,
                                       std::size_t gauss_size, Workspace& ws) {
  check_inputs(templ, input, mask);

  prewarp_mask(mask, input.rows, input.cols, gauss_size, ws);
  cv::filter_2d_into(input, gradient_kernel(1, 3), cv::Border::Reflect101, ws.gx);
  cv::filter_2d_into(input, gradient_kernel(3, 1), cv::Border::Reflect101, ws.gy);
  for (std::size_t i = 0; i < ws.gx.data.size(); ++i) {
    const float m = static_cast<float>(ws.mask.data[i]);
    ws.gx.data[i] *= m;
    ws.gy.data[i] *= m;
  }

  Affine w = warp;
  if (max_iterations == 0) return EccResult{w, -1.0, 0};

  const std::size_t rows = templ.rows;
  const std::size_t cols = templ.cols;
  const std::size_t count = rows * cols;
  double rho = -1.0;
  double last = -epsilon;
  std::size_t i = 1;
  for (;;) {
    if (std::abs(rho - last) < epsilon) break;
    // A pair at full size runs for a second or more: a registration that is
    // no longer wanted must not hold its caller that long.
    if (ws.given_up()) return kGivenUp;

    cv::warp_affine_into(input, w, cols, rows, cv::Interpolation::Linear, cv::Border::Constant,
                         true, ws.warped);
    cv::warp_affine_into(ws.gx, w, cols, rows, cv::Interpolation::Linear, cv::Border::Constant,
                         true, ws.warped_gx);
    cv::warp_affine_into(ws.gy, w, cols, rows, cv::Interpolation::Linear, cv::Border::Constant,
                         true, ws.warped_gy);
    cv::warp_affine_into(ws.mask, w, cols, rows, cv::Interpolation::Nearest,
                         cv::Border::Constant, true, ws.warped_mask);
    float* const warped = ws.warped.data.data();
    const std::uint8_t* const wmask = ws.warped_mask.data.data();

    // Statistics over the warped mask only.
    double n = 0.0, si = 0.0, sii = 0.0, st = 0.0, stt = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      if (wmask[k] == 0) continue;
      const double vi = warped[k];
      const double vt = templ.data[k];
      n += 1.0;
      si += vi;
      sii += vi * vi;
      st += vt;
      stt += vt * vt;
    }
    double mean_i = 0.0, sd_i = 0.0, mean_t = 0.0, sd_t = 0.0;
    if (n > 0.0) {
      mean_i = si / n;
      mean_t = st / n;
      sd_i = std::sqrt(std::max(sii / n - mean_i * mean_i, 0.0));
      sd_t = std::sqrt(std::max(stt / n - mean_t * mean_t, 0.0));
    }

    // Both images are zero outside the warped mask. The warped gradients
    // (linear) still reach a pixel beyond the mask (nearest), and the input's
    // raw grey values there would enter the projections as if they were
    // residuals, pulling the warp by an amount that depends on the input's
    // brightness.
    const float mi = static_cast<float>(mean_i);
    const Planes planes{ws.warped_gx.data.data(), ws.warped_gy.data.data(), warped,
                        templ.data.data(), wmask, static_cast<float>(mean_t), rows, cols};
    double correlation = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      if (wmask[k] != 0) {
        warped[k] -= mi;
      } else {
        warped[k] = 0.0f;
      }
      correlation +=
          static_cast<double>(planes.zero_mean_templ(k)) * static_cast<double>(warped[k]);
    }

    const Normals normals = accumulate_normals(planes);
    const std::array<double, 36> inverse = invert(normals.hessian);

    const double image_norm = std::sqrt(n * (sd_i * sd_i));
    const double templ_norm = std::sqrt(n * (sd_t * sd_t));

    last = rho;
    rho = correlation / (image_norm * templ_norm);
    if (std::isnan(rho)) return kNanEncountered;

    const std::array<double, 6> iph = mat_vec(inverse, normals.image_projection);
    const double numerator = image_norm * image_norm - dot6(normals.image_projection, iph);
    const double denominator = correlation - dot6(normals.template_projection, iph);
    if (denominator <= 0.0) return kCorrelationMinimised;
    const float lambda = static_cast<float>(numerator / denominator);

    const std::array<double, 6> dp = mat_vec(inverse, project_error(planes, lambda));
    w.a += static_cast<float>(dp[0]);
    w.c += static_cast<float>(dp[1]);
    w.b += static_cast<float>(dp[2]);
    w.d += static_cast<float>(dp[3]);
    w.tx += static_cast<float>(dp[4]);
    w.ty += static_cast<float>(dp[5]);

    ++i;
    if (i > max_iterations) break;
  }
  return EccResult{w, rho, i - 1};
}

}  // namespace tessaplane_core::ecc
