// The 2-D discrete Fourier transform and the phase correlation built on it.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "mat.hpp"

namespace tessaplane_core::fft {

using Complex = std::complex<double>;

// A 2-D complex transform of one size and one direction, unnormalised in both
// directions: forward then inverse multiplies every sample by rows x cols.
class Fft2 {
 public:
  Fft2(std::size_t rows, std::size_t cols, bool inverse);

  // Transforms a rows x cols row-major buffer in place.
  void run(std::span<Complex> buffer) const;

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  bool inverse() const noexcept { return inverse_; }

 private:
  std::size_t rows_;
  std::size_t cols_;
  bool inverse_;
};

// The smallest n' >= n whose only prime factors are 2, 3 and 5 (1 for n <= 1):
// the transform is fast on such lengths.
std::size_t padded_length(std::size_t n);

// rows x cols zero samples with the single-channel image in the top-left corner
// (real parts; no window, no mean removed).
std::vector<Complex> zero_padded(const Img<float>& img, std::size_t rows, std::size_t cols);

// The translation (dx, dy), in pixels, for which f(x, y) ~ g(x + dx, y + dy).
// Both images are single-channel and of one size.
std::pair<double, double> phase_correlate(const Img<float>& f, const Img<float>& g);

// An image as phase_correlate transforms it: zero-padded to its fast size and
// transformed forward. Made once, it serves every correlation the image takes
// part in.
struct Spectrum {
  std::vector<Complex> samples;  // padded_rows x padded_cols
  std::size_t rows = 0;          // the image's size
  std::size_t cols = 0;
  std::size_t padded_rows = 1;
  std::size_t padded_cols = 1;
};

Spectrum spectrum(const Img<float>& img);

// The buffers of one correlation, kept by a caller that correlates many pairs
// of one size so that each pair reuses them.
struct CorrelationScratch {
  std::vector<Complex> cross;
  std::vector<double> surface;
};

// phase_correlate(f, g) from the spectra of f and g.
std::pair<double, double> phase_correlate(const Spectrum& f, const Spectrum& g,
                                          CorrelationScratch& scratch);

}  // namespace tessaplane_core::fft
