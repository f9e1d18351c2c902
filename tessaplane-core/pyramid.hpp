// Multi-resolution decomposition behind the fusion, and the local measures its
// weights are made from. Every function works on any number of channels, each
// channel on its own, and returns new images.
#pragma once

#include <cstddef>
#include <vector>

#include "mat.hpp"

namespace tessaplane_core::pyramid {

// Blur with the 1-4-6-4-1 / 16 kernel, then keep the even rows and columns:
// ceil(rows/2) x ceil(cols/2).
Img<float> reduce(const Img<float>& img);

// Zero-stuff to 2 rows x 2 cols, blur with the 1-4-6-4-1 / 8 kernel, and keep
// the top-left out_rows x out_cols. Callers ask for at most twice the size.
Img<float> expand(const Img<float>& img, std::size_t out_rows, std::size_t out_cols);

// levels band-pass images, finest first, then the low-pass residual.
std::vector<Img<float>> laplacian_pyramid(const Img<float>& img, std::size_t levels);
// The same, consuming the input instead of copying it.
std::vector<Img<float>> laplacian_pyramid(Img<float>&& img, std::size_t levels);

// Collapses a pyramid back into an image of entry 0's size. An empty pyramid
// is a programming error.
Img<float> reconstruct(const std::vector<Img<float>>& pyramid);

// Local standard deviation over a window x window box, never negative or NaN
// from a negative or NaN variance.
Img<float> region_deviation(const Img<float>& img, std::size_t window);

// Window mean of the per-sample binary entropy of the image rescaled to
// [0, 1] by its own NaN-ignoring minimum and maximum over all channels.
Img<float> region_entropy(const Img<float>& img, std::size_t window);

// Automatic band levels for an image whose smaller side is m: 0 below 17,
// then one more level per doubling of m, at most 6.
std::size_t auto_levels(std::size_t m) noexcept;

// The most band levels an image whose smaller side is m can hold: the
// halvings (rounding up) that bring that side to 1. Past them the coarsest
// entries stay 1 wide, where expand's mirrored border has a gain of 1.25 per
// axis, so every further level drives its band and the residual apart.
std::size_t level_capacity(std::size_t m) noexcept;

// No image holds more: a side of 2^64 - 1 halves 64 times to 1.
inline constexpr std::size_t kMaxLevels = 64;

}  // namespace tessaplane_core::pyramid
