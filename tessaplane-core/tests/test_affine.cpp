/*
 * Checks the affine helpers against hand-worked results: compose applies its right operand first,
 * and constrain_warp takes the four WarpConstraints flags in the order no rotation, no scale, no
 * shear, no translation. The shape flags reshape only the linear part and keep the translation bit
 * for bit, while no translation zeroes it. The helpers below build rotations, compare linear parts
 * within a tolerance, and turn a 4-bit mask into flags so that all sixteen combinations can be
 * looped over. The exact shape results come from a polar decomposition worked out in double
 * precision.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "affine.hpp"

using namespace tessaplane_core;

namespace {

// Counter-clockwise rotation with b = -sin, rounded to float, so a 90-degree turn sends (1, 0) to
// about (0, 1).
Affine rotation(double deg) {
  const double r = deg * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(-std::sin(r)), 0.0f,
          static_cast<float>(std::sin(r)), static_cast<float>(std::cos(r)), 0.0f};
}

// Compares only the four linear entries; callers check the translation themselves, usually
// exactly.
void expect_linear_near(const Affine& m, double a, double b, double c, double d, double tol = 1e-6) {
  EXPECT_NEAR(m.a, a, tol);
  EXPECT_NEAR(m.b, b, tol);
  EXPECT_NEAR(m.c, c, tol);
  EXPECT_NEAR(m.d, d, tol);
}

// Bit k sets the k-th WarpConstraints field: bits = 5 (binary 0101) gives no rotation and no
// shear.
WarpConstraints flags(int bits) {
  return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

}  // namespace

TEST(Compose, AppliesRightOperandFirst) {
  // Rotation by 90 degrees first, then translation by (5, 0): (1, 0) -> (0, 1) -> (5, 1).
  Affine r = rotation(90);
  Affine p = compose(Affine::translation(5, 0), r);
  EXPECT_NEAR(p.a * 1 + p.b * 0 + p.tx, 5.0, 1e-6);
  EXPECT_NEAR(p.c * 1 + p.d * 0 + p.ty, 1.0, 1e-6);
  // identities(n) gives n identity warps, and none for n = 0.
  auto ids = affine::identities(3);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[2].is_identity());
  EXPECT_TRUE(affine::identities(0).empty());
}

TEST(ConstrainWarp, NoFlagsReturnsBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares unequal to itself, so the check below compares bit patterns to prove that no
  // flags means no arithmetic at all.
  Affine m{1.5f, nan, -3.25f, 0.1f, 0.9f, nan};
  Affine out = constrain_warp(m, {});
  auto a = m.values(), b = out.values();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]));
}

TEST(ConstrainWarp, NoTranslationKeepsLinearPartExactly) {
  Affine m{1.01f, 0.02f, 7.0f, -0.03f, 0.98f, -2.0f};
  Affine out = constrain_warp(m, {false, false, false, true});
  EXPECT_EQ(out.a, m.a);
  EXPECT_EQ(out.b, m.b);
  EXPECT_EQ(out.c, m.c);
  EXPECT_EQ(out.d, m.d);
  EXPECT_EQ(out.tx, 0.0f);
  EXPECT_EQ(out.ty, 0.0f);
}

TEST(ConstrainWarp, IdentityStaysIdentityUnderEveryCombination) {
  // The identity is a fixed point of every constraint, so each of the sixteen masks must return
  // it.
  for (int bits = 0; bits < 16; ++bits) {
    Affine out = constrain_warp(Affine::identity(), flags(bits));
    expect_linear_near(out, 1, 0, 0, 1, 1e-7);
    EXPECT_EQ(out.tx, 0.0f);
    EXPECT_EQ(out.ty, 0.0f);
  }
}

TEST(ConstrainWarp, RotationCases) {
  Affine r = rotation(10);
  r.tx = 3.0f;
  r.ty = -4.0f;
  struct Case {
    WarpConstraints k;
    bool keeps_rotation;
  } cases[] = {
      {{true, false, false, false}, false},
      {{false, false, true, false}, true},
      {{false, true, false, false}, true},
  };
  for (const auto& c : cases) {
    Affine out = constrain_warp(r, c.k);
    if (c.keeps_rotation) {
      expect_linear_near(out, r.a, r.b, r.c, r.d);
    } else {
      expect_linear_near(out, 1, 0, 0, 1);
    }
    EXPECT_EQ(out.tx, 3.0f);
    EXPECT_EQ(out.ty, -4.0f);
  }
}

TEST(ConstrainWarp, NoScaleNormalisesUniformScale) {
  Affine r = rotation(30);
  // Twice a 30-degree rotation has det 4; no scale divides by sqrt(4) = 2 and gives the rotation
  // back.
  Affine m{2 * r.a, 2 * r.b, 0, 2 * r.c, 2 * r.d, 0};
  Affine out = constrain_warp(m, {false, true, false, false});
  expect_linear_near(out, r.a, r.b, r.c, r.d);
}

TEST(ConstrainWarp, ShearDecomposition) {
  Affine shear{1.0f, 0.2f, 0, 0.0f, 1.0f, 0};
  // Taking the rotation out of (1 0.2 / 0 1) leaves the symmetric factor P, so b equals c and is
  // not zero.
  Affine sym = constrain_warp(shear, {true, false, false, false});
  EXPECT_NEAR(sym.b, sym.c, 1e-6);
  EXPECT_GT(std::fabs(sym.b), 1e-3);  // still sheared, but symmetric

  Affine diag = constrain_warp(shear, {true, false, true, false});
  EXPECT_NEAR(diag.b, 0, 1e-7);
  EXPECT_NEAR(diag.c, 0, 1e-7);

  // Rotation times diagonal: the columns are orthogonal.
  Affine rd = constrain_warp(shear, {false, false, true, false});
  EXPECT_NEAR(rd.a * rd.b + rd.c * rd.d, 0.0, 1e-6);
}

// Exact linear parts under the shape constraints, worked out from the polar
// decomposition M = R P of each test matrix (R a rotation, P symmetric
// positive definite, P = sqrt(M^T M)): no rotation keeps P, no shear keeps R
// times the singular values, both keep the singular values alone, and no
// scale divides by the square root of |det M|.
TEST(ConstrainWarp, ShapeConstraintsMatchThePolarDecomposition) {
  struct M2 {
    double a, b, c, d;
  };
  const double t = 25.0 * std::numbers::pi / 180.0;
  const M2 turned{std::cos(t) * 1.3 - std::sin(t) * 0.05, std::cos(t) * 0.25 - std::sin(t) * 0.8,
                  std::sin(t) * 1.3 + std::cos(t) * 0.05, std::sin(t) * 0.25 + std::cos(t) * 0.8};
  for (const M2 given : {M2{1.0, 0.2, 0.0, 1.0}, M2{1.05, 0.12, -0.03, 0.93}, turned}) {
    const Affine m{static_cast<float>(given.a), static_cast<float>(given.b), 4.5f,
                   static_cast<float>(given.c), static_cast<float>(given.d), -2.0f};
    // The matrix as the warp holds it.
    const double a = m.a, b = m.b, c = m.c, d = m.d;
    // A positive det makes sqrt(det(M^T M)) = det M, which the formula for P below relies on.
    const double det = a * d - b * c;
    ASSERT_GT(det, 0.0);
    // P = (A + sqrt(det A) I) / sqrt(trace A + 2 sqrt(det A)) with A = M^T M.
    const double pa = a * a + c * c, pb = a * b + c * d, pd = b * b + d * d;
    const double norm = std::sqrt(pa + pd + 2 * det);
    const M2 p{(pa + det) / norm, pb / norm, pb / norm, (pd + det) / norm};
    // R = M P^-1, and the singular values are P's eigenvalues.
    const M2 r{(a * p.d - b * p.c) / det, (b * p.a - a * p.b) / det, (c * p.d - d * p.c) / det,
               (d * p.a - c * p.b) / det};
    // P's eigenvalues are mid +- sqrt(mid^2 - det P), with det P = det M. For (1 0.2 / 0 1): norm
    // = sqrt(4.04), mid = 1.005, s1 = 1.105, s2 = 0.905.
    const double mid = (p.a + p.d) / 2, half = std::sqrt(mid * mid - det);
    const double s1 = mid + half, s2 = mid - half, unit = std::sqrt(det);
    struct Case {
      const char* name;
      WarpConstraints k;
      M2 want;
    } cases[] = {
        {"no rotation", {true, false, false, false}, p},
        {"no rotation, no scale", {true, true, false, false}, {p.a / unit, p.b / unit, p.c / unit, p.d / unit}},
        {"no rotation, no shear", {true, false, true, false}, {s1, 0, 0, s2}},
        {"no rotation, no shear, no scale", {true, true, true, false}, {s1 / unit, 0, 0, s2 / unit}},
        {"no shear", {false, false, true, false}, {r.a * s1, r.b * s2, r.c * s1, r.d * s2}},
        {"no shear, no scale", {false, true, true, false}, {r.a * s1 / unit, r.b * s2 / unit, r.c * s1 / unit, r.d * s2 / unit}},
    };
    for (const Case& cs : cases) {
      const Affine out = constrain_warp(m, cs.k);
      SCOPED_TRACE(testing::Message() << cs.name << " of " << given.a << " " << given.b << " / " << given.c << " " << given.d);
      // 4e-7 allows for the float rounding of the Affine entries.
      expect_linear_near(out, cs.want.a, cs.want.b, cs.want.c, cs.want.d, 4e-7);
      EXPECT_EQ(out.tx, 4.5f);
      EXPECT_EQ(out.ty, -2.0f);
    }
  }
}

TEST(ConstrainWarp, MirrorKeepsItsSign) {
  Affine mirror{-1.0f, 0, 0, 0, 1.0f, 0};
  // The mirror has singular values 1 and 1 but det -1; the expected result keeps that sign, on d.
  Affine out = constrain_warp(mirror, {true, false, true, false});
  expect_linear_near(out, 1, 0, 0, -1);
}

TEST(ConstrainWarp, ZeroLinearPartUnderNoScaleStaysZero) {
  Affine zero{0, 0, 1, 0, 0, 2};
  // Det 0 would give 0/0 if divided by sqrt(|det|), so the zero linear part must come back as
  // zeros, not NaN.
  Affine out = constrain_warp(zero, {false, true, false, false});
  expect_linear_near(out, 0, 0, 0, 0, 0);
  EXPECT_FALSE(std::isnan(out.a));
}
