#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "cv.hpp"
#include "ecc.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::ecc;
using namespace tessaplane_core::synthetic;

namespace {

using U8 = Img<std::uint8_t>;
using F32 = Img<float>;

constexpr std::size_t kW = 200;
constexpr std::size_t kH = 150;

F32 to_f32(const U8& g) {
  F32 out = F32::zeros(g.rows, g.cols, 1);
  for (std::size_t i = 0; i < g.data.size(); ++i) out.data[i] = g.data[i];
  return out;
}

const Scene& shared_scene() {
  static const Scene sc = scene(kW, kH, 24, 1.5, 21);
  return sc;
}

F32 frame(const Pose& pose) {
  return to_f32(render(shared_scene(), frame_to_texture(pose, kW, kH, 24), kW, kH));
}

// The warp from the moving frame's pixels to the reference frame's.
Map truth(const Pose& moving, const Pose& reference) {
  const Map to_reference = frame_to_texture(reference, kW, kH, 24).inverse();
  return frame_to_texture(moving, kW, kH, 24).then(to_reference);
}

bool same_bits(const Affine& x, const Affine& y) {
  return std::memcmp(&x, &y, sizeof(Affine)) == 0;
}

U8 mask_of(std::size_t rows, std::size_t cols, std::uint8_t fill) {
  U8 m = U8::zeros(rows, cols, 1);
  for (auto& v : m.data) v = fill;
  return m;
}

}  // namespace

TEST(EccAlgebra, MatVecAndNormalsMerge) {
  std::array<double, 36> m{};
  for (std::size_t i = 0; i < 36; ++i) m[i] = static_cast<double>(i);
  const std::array<double, 6> v = {1, 0, -1, 2, 0, 0.5};
  const std::array<double, 6> out = mat_vec(m, v);
  for (std::size_t i = 0; i < 6; ++i) {
    double want = 0.0;
    for (std::size_t j = 0; j < 6; ++j) want += m[6 * i + j] * v[j];
    EXPECT_EQ(out[i], want);
  }
  Normals a = Normals::zero();
  Normals b = Normals::zero();
  for (std::size_t i = 0; i < 36; ++i) b.hessian[i] = 1.0 + static_cast<double>(i);
  b.image_projection[2] = 3.0;
  b.template_projection[5] = -4.0;
  a.merge(b);
  a.merge(b);
  EXPECT_EQ(a.hessian[35], 72.0);
  EXPECT_EQ(a.image_projection[2], 6.0);
  EXPECT_EQ(a.template_projection[5], -8.0);
}

// Two rows of equal magnitude in the first column, (3, 0.9) and (-3, -x)
// with x = 3 (0.9 / 3) rounded, the double just below 0.9. Pivoting on
// (3, 0.9) leaves exactly 0 under it in the second column, so the inverse is
// the zero matrix; pivoting on (-3, -x) leaves 0.9 - x = 2^-53 there and the
// elimination goes on. Which comes out depends only on which row wins the
// tie: the earlier one.
TEST(EccAlgebra, InverseTakesTheEarlierRowOnAPivotTie) {
  const double x = 3.0 * (0.9 / 3.0);
  ASSERT_EQ(0.9 - x, 0x1p-53);
  auto with_rows = [](double a0, double a1, double b0, double b1) {
    std::array<double, 36> h{};
    for (std::size_t i = 2; i < 6; ++i) h[i * 7] = 1.0;
    h[0] = a0;
    h[1] = a1;
    h[6] = b0;
    h[7] = b1;
    return h;
  };
  for (double v : invert(with_rows(3.0, 0.9, -3.0, -x))) EXPECT_EQ(v, 0.0);

  const std::array<double, 36> inv = invert(with_rows(-3.0, -x, 3.0, 0.9));
  // Second row: the identity's (0, 1) less 3 times (-1/3, 0), that is (1, 1),
  // over the pivot 2^-53.
  EXPECT_EQ(inv[6], 0x1p53);
  EXPECT_EQ(inv[7], 0x1p53);
  // First row: close to the exact inverse (0.9, x) / (-3 * 2^-53).
  EXPECT_NEAR(inv[0] / (-0.3 * 0x1p53), 1.0, 1e-12);
  EXPECT_NEAR(inv[1] / (-x / 3 * 0x1p53), 1.0, 1e-12);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(inv[i * 7], 1.0);
}

TEST(Ecc, ZeroIterationsOrAnEarlyConvergenceTestReturnTheGivenWarp) {
  const F32 f = frame(Pose{});
  const Affine given{1.001f, 0.002f, 0.5f, -0.003f, 0.999f, -1.25f};
  // max_iterations 0: nothing runs. epsilon above 0.5: |-1 + eps| < eps stops
  // before the first round.
  for (auto [iterations, eps] : {std::pair<std::size_t, double>{0, 0.001}, {50, 0.6}}) {
    const EccOutcome r = find_transform_ecc_verbose(f, f, given, iterations, eps, nullptr, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(same_bits(r->warp, given));
    EXPECT_EQ(r->rho, -1.0);
    EXPECT_EQ(r->iterations, 0u);
  }
}

TEST(Ecc, IdenticalFramesStopAfterTwoIterations) {
  const F32 f = frame(Pose{});
  for (std::size_t gauss : {1u, 3u, 5u}) {
    const EccOutcome r =
        find_transform_ecc_verbose(f, f, Affine::identity(), 50, 0.001, nullptr, gauss);
    ASSERT_TRUE(r.ok()) << gauss;
    // Round one measures rho ~ 1 against the initial -1, round two repeats it,
    // and the test before round three stops.
    EXPECT_EQ(r->iterations, 2u);
    EXPECT_GT(r->rho, 0.9999);
    EXPECT_NEAR(corner_error(Map::from(r->warp), Map{}, kW, kH), 0.0, 1e-3);
  }
}

TEST(Ecc, RecoversKnownWarps) {
  // The moving frame is the template and the reference the input; the warp
  // maps the template's pixels to the input's. A pure x-scale fails if the
  // roles are swapped (the inverse comes back), a pure shear if the update
  // order of b and c is wrong.
  struct Case {
    const char* name;
    Pose moving;
    bool masked;
  } cases[] = {
      {"x-scale", {0, 0.007, 0, 0, 0, 0}, false},
      {"y-scale", {0, 0, -0.006, 0, 0, 0}, false},
      {"shear", {0, 0, 0, 0.006, 0, 0}, false},
      {"rotation", {0.4, 0, 0, 0, 0, 0}, false},
      {"translation", {0, 0, 0, 0, 1.6, -0.7}, false},
      {"mixed, masked", {-0.3, 0.004, 0.002, -0.003, -0.8, 1.1}, true},
  };
  const Pose reference{};
  const F32 input = frame(reference);
  // Only the left two thirds take part when masked.
  U8 mask = U8::zeros(kH, kW, 1);
  for (std::size_t r = 0; r < kH; ++r) {
    for (std::size_t c = 0; c < kW * 2 / 3; ++c) mask.data[r * kW + c] = 255;
  }
  for (const auto& c : cases) {
    const Map want = truth(c.moving, reference);
    const EccOutcome r = find_transform_ecc_verbose(frame(c.moving), input, Affine::identity(), 100,
                                                    1e-6, c.masked ? &mask : nullptr, 3);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_LT(corner_error(Map::from(r->warp), want, kW, kH), 0.1) << c.name;
    EXPECT_GT(r->rho, 0.95) << c.name;
    EXPECT_GT(r->iterations, 0u) << c.name;
  }
}

TEST(Ecc, TheInputsBrightnessDoesNotMoveTheWarp) {
  // The correlation coefficient ignores the input's gain and offset, and so
  // must the warp. Only the mask's interior takes part, so pixels just beyond
  // it are where raw grey values could slip into the update.
  const Pose moving{-0.3, 0.004, 0.002, -0.003, -0.8, 1.1};
  const F32 templ = frame(moving);
  const F32 input = frame(Pose{});
  U8 mask = mask_of(kH, kW, 0);
  for (std::size_t r = 20; r < 110; ++r) {
    for (std::size_t c = 30; c < 160; ++c) mask.data[r * kW + c] = 255;
  }
  const EccOutcome plain =
      find_transform_ecc_verbose(templ, input, Affine::identity(), 100, 1e-6, &mask, 3);
  ASSERT_TRUE(plain.ok());
  EXPECT_LT(corner_error(Map::from(plain->warp), truth(moving, Pose{}), kW, kH), 0.05);
  const struct {
    float gain, offset;
  } cases[] = {{1.0f, 100.0f}, {1.0f, -100.0f}, {0.5f, 60.0f}, {2.0f, 0.0f}};
  for (const auto& c : cases) {
    F32 brighter = input;
    for (float& v : brighter.data) v = v * c.gain + c.offset;
    const EccOutcome r =
        find_transform_ecc_verbose(templ, brighter, Affine::identity(), 100, 1e-6, &mask, 3);
    ASSERT_TRUE(r.ok()) << c.gain << " " << c.offset;
    EXPECT_LT(corner_error(Map::from(r->warp), Map::from(plain->warp), kW, kH), 1e-3)
        << c.gain << " " << c.offset;
  }
}

TEST(Ecc, InputLargerThanTheTemplateIsReachedThroughTheWarp) {
  const F32 input = frame(Pose{});
  // The template is the input's window starting at column 30, row 20.
  F32 templ = F32::zeros(100, 120, 1);
  for (std::size_t r = 0; r < templ.rows; ++r) {
    for (std::size_t c = 0; c < templ.cols; ++c) {
      templ.data[r * templ.cols + c] = input.data[(r + 20) * kW + c + 30];
    }
  }
  const EccOutcome r = find_transform_ecc_verbose(templ, input, Affine::translation(29.0f, 21.0f),
                                                  50, 1e-5, nullptr, 3);
  ASSERT_TRUE(r.ok());
  const Map want = Map::from(Affine::translation(30, 20));
  EXPECT_LT(corner_error(Map::from(r->warp), want, 120, 100), 0.1);
}

TEST(Ecc, FailuresAreStaticTexts) {
  const F32 f = frame(Pose{});
  // No pixel of the mask remains: 0 / 0.
  const U8 empty = mask_of(kH, kW, 0);
  const EccOutcome nan = find_transform_ecc_verbose(f, f, Affine::identity(), 50, 0.001, &empty, 3);
  ASSERT_FALSE(nan.ok());
  EXPECT_STREQ(nan.error(), "NaN encountered during ECC iteration");

  // A photographic negative correlates negatively: lambda's denominator < 0.
  F32 negative = f;
  for (float& v : negative.data) v = 255.0f - v;
  const EccOutcome minimised =
      find_transform_ecc_verbose(negative, f, Affine::identity(), 50, 0.001, nullptr, 3);
  ASSERT_FALSE(minimised.ok());
  EXPECT_STREQ(minimised.error(),
               "ECC correlation is being minimised; images may be uncorrelated or non-overlapping");
}

TEST(Ecc, MaskSmoothingDropsIsolatedPixelsAndFillsPinholes) {
  const F32 f = frame(Pose{});
  const F32 g = frame(Pose{0, 0, 0, 0, 0.4, -0.3});
  // Isolated pixels on a 4-pixel grid: kept without smoothing, all gone with it.
  U8 sparse = mask_of(kH, kW, 0);
  U8 holes = mask_of(kH, kW, 255);
  for (std::size_t r = 2; r < kH; r += 4) {
    for (std::size_t c = 2; c < kW; c += 4) {
      sparse.data[r * kW + c] = 1;
      holes.data[r * kW + c] = 0;
    }
  }
  EXPECT_TRUE(find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, &sparse, 1).ok());
  for (std::size_t gauss : {3u, 5u}) {
    const EccOutcome r =
        find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, &sparse, gauss);
    ASSERT_FALSE(r.ok()) << gauss;
    EXPECT_STREQ(r.error(), "NaN encountered during ECC iteration");

    // Smoothing closes every pinhole: the same as no mask at all.
    const EccOutcome with_holes =
        find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, &holes, gauss);
    const EccOutcome unmasked =
        find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, nullptr, gauss);
    ASSERT_TRUE(with_holes.ok() && unmasked.ok());
    EXPECT_TRUE(same_bits(with_holes->warp, unmasked->warp)) << gauss;
    EXPECT_EQ(with_holes->rho, unmasked->rho);
  }
  // Without smoothing the pinholes stay and change the sums.
  const EccOutcome with_holes =
      find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, &holes, 1);
  const EccOutcome unmasked =
      find_transform_ecc_verbose(g, f, Affine::identity(), 20, 1e-4, nullptr, 1);
  ASSERT_TRUE(with_holes.ok() && unmasked.ok());
  EXPECT_NE(with_holes->rho, unmasked->rho);
}

TEST(Ecc, SingularHessianKeepsTheWarpAndEndsByConvergence) {
  // Vertical stripes: every vertical gradient is exactly 0, so three columns
  // of the hessian vanish, the inverse is the zero matrix and nothing moves.
  F32 stripes = F32::zeros(60, 80, 1);
  for (std::size_t r = 0; r < 60; ++r) {
    for (std::size_t c = 0; c < 80; ++c) {
      stripes.data[r * 80 + c] = 128.0f + 60.0f * std::sin(0.4f * static_cast<float>(c));
    }
  }
  const Affine seed = Affine::translation(0.25f, 0.0f);
  const EccOutcome r = find_transform_ecc_verbose(stripes, stripes, seed, 50, 0.001, nullptr, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_bits(r->warp, seed));
  EXPECT_EQ(r->iterations, 2u);
}

TEST(Ecc, HessianBelowThePivotFloorIsTreatedAsSingular) {
  // Samples around 1e-20: every hessian entry is far below 1e-30, so the
  // inverse is the zero matrix even though the images are well structured.
  F32 faint = frame(Pose{});
  for (float& v : faint.data) v *= 1e-22f;
  const F32 moved = [] {
    F32 m = frame(Pose{0, 0, 0, 0, 0.6, -0.4});
    for (float& v : m.data) v *= 1e-22f;
    return m;
  }();
  const EccOutcome r =
      find_transform_ecc_verbose(moved, faint, Affine::identity(), 50, 0.001, nullptr, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_bits(r->warp, Affine::identity()));
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_GT(r->rho, 0.9);
}

TEST(Ecc, MaskPixelsAtExactlyOneHalfLeaveTheMask) {
  // A one-pixel line blurs to exactly 0.5 along its length (kernel 1/4 1/2
  // 1/4): rounded half to even it leaves the mask, which is then empty.
  const F32 f = frame(Pose{});
  U8 line = mask_of(kH, kW, 0);
  for (std::size_t c = 0; c < kW; ++c) line.data[75 * kW + c] = 255;
  const EccOutcome smoothed =
      find_transform_ecc_verbose(f, f, Affine::identity(), 10, 0.001, &line, 3);
  ASSERT_FALSE(smoothed.ok());
  EXPECT_STREQ(smoothed.error(), "NaN encountered during ECC iteration");
  EXPECT_TRUE(find_transform_ecc_verbose(f, f, Affine::identity(), 10, 0.001, &line, 1).ok());
}

TEST(Ecc, MisuseIsAProgrammingError) {
  const F32 f = frame(Pose{});
  const F32 rgb = F32::zeros(kH, kW, 3);
  EXPECT_THROW((void)find_transform_ecc_verbose(rgb, f, Affine::identity(), 5, 0.001, nullptr, 3),
               ProgrammingError);
  EXPECT_THROW((void)find_transform_ecc_verbose(f, rgb, Affine::identity(), 5, 0.001, nullptr, 3),
               ProgrammingError);
  const U8 small = mask_of(10, 10, 255);
  EXPECT_THROW((void)find_transform_ecc_verbose(f, f, Affine::identity(), 5, 0.001, &small, 3),
               ProgrammingError);
}

// A workspace kept from pair to pair still holds the last pair's samples and
// sizes. Registering in it gives, bit for bit, what a fresh call gives: pairs
// of two sizes, with a mask, without one and with one that fails, one after
// another in the same workspace.
TEST(Ecc, AReusedWorkspaceGivesAFreshCallsResult) {
  const F32 a = frame(Pose{});
  const F32 b = frame(Pose{0.3, 0.004, 0, 0, 2.5, -1.5});
  auto window = [](const F32& f, std::size_t rows, std::size_t cols) {
    F32 out = F32::zeros(rows, cols, 1);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) out.data[r * cols + c] = f.data[(r + 7) * kW + c + 11];
    }
    return out;
  };
  const F32 small_a = window(a, 90, 130);
  const F32 small_b = window(b, 90, 130);
  U8 half = mask_of(kH, kW, 0);
  for (std::size_t i = 0; i < half.data.size(); ++i) half.data[i] = (i % kW) < kW / 2 ? 255 : 0;
  const U8 empty = mask_of(kH, kW, 0);
  struct Case {
    const char* name;
    const F32& templ;
    const F32& input;
    const U8* mask;
    std::size_t gauss_size;
  } cases[] = {
      {"masked", b, a, &half, 3},       {"smaller, unmasked", small_b, small_a, nullptr, 5},
      {"masked again", b, a, &half, 3}, {"failing", b, a, &empty, 3},
      {"unmasked", b, a, nullptr, 1},
  };
  const Affine seed = Affine::translation(-2.0f, 1.0f);
  Workspace ws;
  for (const auto& c : cases) {
    const EccOutcome fresh =
        find_transform_ecc_verbose(c.templ, c.input, seed, 50, 0.001, c.mask, c.gauss_size);
    const EccOutcome reused = find_transform_ecc_filtered(
        tessaplane_core::cv::gaussian_blur(c.templ, c.gauss_size, 0.0),
        tessaplane_core::cv::gaussian_blur(c.input, c.gauss_size, 0.0), seed, 50, 0.001, c.mask,
        c.gauss_size, ws);
    ASSERT_EQ(fresh.ok(), reused.ok()) << c.name;
    if (!fresh.ok()) {
      EXPECT_STREQ(fresh.error(), reused.error()) << c.name;
      continue;
    }
    EXPECT_GT(fresh->iterations, 1u) << c.name;
    EXPECT_TRUE(same_bits(fresh->warp, reused->warp)) << c.name;
    EXPECT_EQ(fresh->rho, reused->rho) << c.name;
    EXPECT_EQ(fresh->iterations, reused->iterations) << c.name;
  }
}

// A workspace whose give-up flag reads true ends the call before its next
// iteration; one that stays false changes nothing.
TEST(Ecc, AGivenUpCallEndsBeforeItsNextIteration) {
  const F32 a = tessaplane_core::cv::gaussian_blur(frame(Pose{}), 3, 0.0);
  const F32 b = tessaplane_core::cv::gaussian_blur(frame(Pose{0.3, 0.004, 0, 0, 2.5, -1.5}), 3, 0.0);
  const Affine seed = Affine::translation(-2.0f, 1.0f);
  Workspace plain;
  const EccOutcome whole = find_transform_ecc_filtered(b, a, seed, 50, 0.001, nullptr, 3, plain);
  ASSERT_TRUE(whole.ok());
  ASSERT_GT(whole->iterations, 1u);

  std::atomic<bool> give_up{false};
  Workspace ws;
  ws.give_up = &give_up;
  const EccOutcome kept_on = find_transform_ecc_filtered(b, a, seed, 50, 0.001, nullptr, 3, ws);
  ASSERT_TRUE(kept_on.ok());
  EXPECT_TRUE(same_bits(kept_on->warp, whole->warp));
  EXPECT_EQ(kept_on->iterations, whole->iterations);

  give_up.store(true);
  const EccOutcome given_up = find_transform_ecc_filtered(b, a, seed, 50, 0.001, nullptr, 3, ws);
  ASSERT_FALSE(given_up.ok());
  EXPECT_STREQ(given_up.error(), kGivenUp);
}
