// Multi-resolution decomposition behind the fusion, and the local measures its
// weights are made from. Every function works on any number of channels, each
// channel on its own, and returns new images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// The same, collapsing into the pyramid's own entries.
Img<float> reconstruct(std::vector<Img<float>>&& pyramid);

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

// ---- the same work in row bands ----------------------------------------
//
// The filters above run in bands of rows on the worker pool. A band is
// filtered as a part of its image (OpenCV reads the rows around it), so the
// results are those of filtering the whole image at once, whatever the bands.

// A plane read row by row as single-precision samples: an f32 image in place,
// or 8- or 16-bit samples converted exactly, a few rows at a time, so that a
// frame's first level never needs a float copy of its own.
class Rows {
 public:
  Rows(const Img<float>& img) noexcept;
  Rows(const Img<std::uint8_t>& img) noexcept;
  Rows(const Img<std::uint16_t>& img) noexcept;

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t channels() const noexcept { return channels_; }
  std::size_t row_len() const noexcept { return cols_ * channels_; }
  // Rows [first, last) as floats: the image's own samples when it is f32,
  // else converted into `room`.
  const float* get(std::size_t first, std::size_t last, mat::Samples<float>& room) const;

 private:
  enum class Kind : std::uint8_t { F32, U8, U16 };
  const void* data_;
  Kind kind_;
  std::size_t rows_, cols_, channels_;
};

// The buffers one thread works a band in, kept from band to band.
struct BandBuffers {
  mat::Samples<float> source;    // a band's input rows as floats
  mat::Samples<float> stuffed;   // the zero-stuffed rows of an expansion
  mat::Samples<float> filtered;  // a band's filter output
  mat::Samples<float> other;     // the rows of a second plane
  mat::Samples<float> row;       // one row of values made on the way
  mat::Samples<std::uint8_t> bytes, lab;
};

// One set of BandBuffers per thread, for the calls that share this object.
// A thread works on one band at a time, so its set is never used twice at
// once; the buffers go when the object does.
class BandRooms {
 public:
  BandRooms();
  ~BandRooms();
  BandRooms(const BandRooms&) = delete;
  BandRooms& operator=(const BandRooms&) = delete;
  BandBuffers& local();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rows per band for an image of `rows` rows: enough bands to share among the
// pool's threads, none taller than `most`.
std::size_t band_rows(std::size_t rows, std::size_t most);

// reduce(src) into `small`, which takes the reduced shape.
void reduce_into(const Rows& src, Img<float>& small, BandRooms& rooms);

// Hands every band of rows [first, last) of expand(small, out_rows, out_cols)
// to `use`, possibly on several threads at once: `up` points at row first,
// rows are `stride` floats apart and each holds out_cols x channels samples.
using ExpandedBand = std::function<void(std::size_t first, std::size_t last, const float* up,
                                        std::size_t stride, BandBuffers& room)>;
void expand_bands(const Img<float>& small, std::size_t out_rows, std::size_t out_cols,
                  BandRooms& rooms, const ExpandedBand& use);

}  // namespace tessaplane_core::pyramid
