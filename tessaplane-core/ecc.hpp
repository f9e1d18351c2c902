// Affine registration of two gray images by maximising the enhanced
// correlation coefficient (Evangelidis & Psarakis), Gauss-Newton style.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "affine.hpp"
#include "mat.hpp"

namespace tessaplane_core::ecc {

// The normal-equation sums of one iteration.
struct Normals {
  std::array<double, 36> hessian{};  // 6 x 6, row-major
  std::array<double, 6> image_projection{};
  std::array<double, 6> template_projection{};

  static Normals zero() noexcept { return Normals{}; }
  void merge(const Normals& other) noexcept;
};

struct EccResult {
  Affine warp;
  // The coefficient of the last iteration run (of the warp before the last
  // update); -1 when none ran.
  double rho = -1.0;
  std::size_t iterations = 0;
};

// The solver's failures. The texts are static; callers decide what a failure
// means for them.
inline constexpr const char* kNanEncountered = "NaN encountered during ECC iteration";
inline constexpr const char* kCorrelationMinimised =
    "ECC correlation is being minimised; images may be uncorrelated or non-overlapping";
inline constexpr const char* kGivenUp = "ECC given up before it converged";

using EccOutcome = Result<EccResult, const char*>;

// m (6 x 6, row-major) times v.
std::array<double, 6> mat_vec(const std::array<double, 36>& m, const std::array<double, 6>& v);

// The inverse of h (6 x 6, row-major) by Gauss-Jordan elimination. Each
// column's pivot is the largest magnitude on or below the diagonal, the
// earlier row on a tie; a pivot below 1e-30 makes the whole inverse zero.
std::array<double, 36> invert(const std::array<double, 36>& h);

// Refines `warp` so that input(warp(x, y)) matches templ(x, y): the returned
// warp maps the template's pixel coordinates to the input's. `mask` (nullptr
// for none) has the input's size; its nonzero bytes mark the pixels that take
// part. `gauss_size` is the side of the Gaussian pre-filter, 1 for none.
EccOutcome find_transform_ecc_verbose(const Img<float>& templ, const Img<float>& input,
                                      const Affine& warp, std::size_t max_iterations,
                                      double epsilon, const Img<std::uint8_t>* mask,
                                      std::size_t gauss_size);

// The buffers of one call, kept by a caller that registers many pairs of one
// size so that each pair reuses them. The masks hold 0 or 1.
struct Workspace {
  Img<float> gx, gy;                     // masked gradients of the input
  Img<float> warped, warped_gx, warped_gy;
  Img<std::uint8_t> mask, warped_mask;
  // Once it reads true (from any thread), a call fails with kGivenUp before
  // its next iteration: its caller no longer wants the result.
  const std::atomic<bool>* give_up = nullptr;

  bool given_up() const noexcept { return give_up && give_up->load(std::memory_order_relaxed); }
};

// find_transform_ecc_verbose for a template and an input that already went
// through the pre-filter (gaussian_blur of side gauss_size, sigma 0): a frame
// taking part in several pairs is filtered once. `gauss_size` still smooths
// the mask.
EccOutcome find_transform_ecc_filtered(const Img<float>& filtered_templ,
                                       const Img<float>& filtered_input, const Affine& warp,
                                       std::size_t max_iterations, double epsilon,
                                       const Img<std::uint8_t>* mask, std::size_t gauss_size,
                                       Workspace& ws);

}  // namespace tessaplane_core::ecc
