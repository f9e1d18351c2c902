/*
 * Composes 2x3 affine warps and strips forbidden components from one. constrain_warp writes the
 * linear part as a rotation by phi, a diagonal scale and a rotation by theta. It rescales that
 * diagonal to unit determinant when scale is forbidden, then rebuilds the part from the allowed
 * pieces. Translation is zeroed separately.
 */
#include "affine.hpp"

#include <cmath>

namespace tessaplane_core::affine {

Affine compose(const Affine& p, const Affine& q) noexcept {
  Affine r;
  r.a = p.a * q.a + p.b * q.c;
  r.b = p.a * q.b + p.b * q.d;
  r.tx = (p.a * q.tx + p.b * q.ty) + p.tx;
  r.c = p.c * q.a + p.d * q.c;
  r.d = p.c * q.b + p.d * q.d;
  r.ty = (p.c * q.tx + p.d * q.ty) + p.ty;
  return r;
}

std::vector<Affine> identities(std::size_t n) { return std::vector<Affine>(n, Affine::identity()); }

namespace {

struct M2 {
  double m00, m01, m10, m11;
};

M2 mul(const M2& x, const M2& y) {
  return {x.m00 * y.m00 + x.m01 * y.m10, x.m00 * y.m01 + x.m01 * y.m11,
          x.m10 * y.m00 + x.m11 * y.m10, x.m10 * y.m01 + x.m11 * y.m11};
}

M2 rot(double alpha) {
  double c = std::cos(alpha);
  double s = std::sin(alpha);
  return {c, -s, s, c};
}

M2 transpose(const M2& x) { return {x.m00, x.m10, x.m01, x.m11}; }

}  // namespace

Affine constrain_warp(const Affine& m, const WarpConstraints& k) noexcept {
  if (!k.any()) return m;
  Affine out = m;
  if (k.no_rotation || k.no_scale || k.no_shear) {
    const double a = m.a, b = m.b, c = m.c, d = m.d;
    // (e, h) is the rotation-like half and (f, g) the reflection-like half; q and r are their
    // sizes, giving scales q + r and q - r. For a 90° rotation (a=0, b=-1, c=1, d=0): q=1, r=0,
    // theta=phi=pi/4, so sx=sy=1.
    const double e = (a + d) / 2.0, f = (a - d) / 2.0;
    const double g = (b + c) / 2.0, h = (c - b) / 2.0;
    const double q = std::hypot(e, h), r = std::hypot(f, g);
    const double a1 = std::atan2(g, f), a2 = std::atan2(h, e);
    const double theta = (a2 - a1) / 2.0, phi = (a2 + a1) / 2.0;
    double sx = q + r, sy = q - r;
    if (k.no_scale) {
      double s = std::sqrt(std::fabs(sx * sy));
      // s is the square root of |det|: sx=sy=2 gives s=2 and unit scales, while sx=2, sy=0.5 is
      // left unchanged; a near-zero or NaN s is replaced by 1 rather than divided by.
      if (!(s > 1e-10)) s = 1.0;
      sx /= s;
      sy /= s;
    }
    const M2 diag{sx, 0.0, 0.0, sy};
    M2 lin;
    if (k.no_rotation && k.no_shear) {
      lin = diag;
    } else if (k.no_rotation) {
      // Conjugating by theta keeps the scale axes but cancels the net rotation, leaving a
      // symmetric matrix.
      lin = mul(mul(transpose(rot(theta)), diag), rot(theta));
    } else if (k.no_shear) {
      // Merging both angles into one rotation in front of the diagonal removes the shear the two
      // separate rotations made.
      lin = mul(rot(theta + phi), diag);
    } else {
      lin = mul(mul(rot(phi), diag), rot(theta));
    }
    out.a = static_cast<float>(lin.m00);
    out.b = static_cast<float>(lin.m01);
    out.c = static_cast<float>(lin.m10);
    out.d = static_cast<float>(lin.m11);
  }
  if (k.no_translation) {
    out.tx = 0.0f;
    out.ty = 0.0f;
  }
  return out;
}

}  // namespace tessaplane_core::affine
