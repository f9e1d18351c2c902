// The 2x3 affine warp, its composition and the user's warp constraints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaplane_core::affine {

// Rows (a, b, tx) and (c, d, ty): (x, y) -> (a x + b y + tx, c x + d y + ty),
// x the column and y the row.
struct Affine {
  float a = 1.0f, b = 0.0f, tx = 0.0f;
  float c = 0.0f, d = 1.0f, ty = 0.0f;

  static constexpr Affine identity() noexcept { return {}; }
  static constexpr Affine translation(float x, float y) noexcept {
    return {1.0f, 0.0f, x, 0.0f, 1.0f, y};
  }
  static Affine from_values(const std::array<float, 6>& v) noexcept {
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  // Row-major: a, b, tx, c, d, ty.
  std::array<float, 6> values() const noexcept { return {a, b, tx, c, d, ty}; }
  // Exactly 1 0 0 / 0 1 0 (a NaN anywhere makes it false).
  bool is_identity() const noexcept {
    return a == 1.0f && b == 0.0f && tx == 0.0f && c == 0.0f && d == 1.0f && ty == 0.0f;
  }
};

// p x q: q applied first, p second. Single precision; each element is the sum
// of its two products, the translation term added last.
Affine compose(const Affine& p, const Affine& q) noexcept;
inline Affine operator*(const Affine& p, const Affine& q) noexcept { return compose(p, q); }

std::vector<Affine> identities(std::size_t n);

struct WarpConstraints {
  bool no_rotation = false;
  bool no_scale = false;
  bool no_shear = false;
  bool no_translation = false;

  bool any() const noexcept { return no_rotation || no_scale || no_shear || no_translation; }
};

// Removes the forbidden components from m; m itself is returned bit for bit
// when no flag is set.
Affine constrain_warp(const Affine& m, const WarpConstraints& constraints) noexcept;

}  // namespace tessaplane_core::affine

namespace tessaplane_core {
using affine::Affine;
using affine::WarpConstraints;
}  // namespace tessaplane_core
