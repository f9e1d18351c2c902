#include "fft.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>

namespace tessaplane_core::fft {

namespace {

// Keeps |C| / (|C|^2 + eps) finite where the cross-power vanishes, and the
// centroid's weight sum non-zero on a surface without structure.
constexpr double kEps = 2.220446049250313e-16;

}  // namespace

Fft2::Fft2(std::size_t rows, std::size_t cols, bool inverse)
    : rows_(rows), cols_(cols), inverse_(inverse) {}

void Fft2::run(std::span<Complex> buffer) const {
  if (cols_ == 0) programming_error("FFT of zero columns");
  if (buffer.size() != mat::checked_count(rows_, cols_, 1)) {
    programming_error("FFT buffer holds " + std::to_string(buffer.size()) + " samples, not " +
                      std::to_string(rows_) + "x" + std::to_string(cols_));
  }
  if (rows_ == 0) return;
  if (rows_ > INT_MAX || cols_ > INT_MAX) programming_error("FFT size too large");
  // OpenCV transforms rows, then columns, of a complex double matrix; without
  // DFT_SCALE neither direction is normalised.
  try {
    ::cv::Mat m(static_cast<int>(rows_), static_cast<int>(cols_), CV_64FC2, buffer.data());
    ::cv::dft(m, m, inverse_ ? ::cv::DFT_INVERSE : 0);
    if (m.data != reinterpret_cast<const uchar*>(buffer.data())) {
      programming_error("dft: OpenCV did not transform in place");
    }
  } catch (const ::cv::Exception& e) {
    programming_error(std::string("dft: ") + e.what());
  }
}

std::size_t padded_length(std::size_t n) {
  if (n <= 1) return 1;
  for (std::size_t candidate = n;; ++candidate) {
    std::size_t rest = candidate;
    for (std::size_t p : {2u, 3u, 5u}) {
      while (rest % p == 0) rest /= p;
    }
    if (rest == 1) return candidate;
  }
}

std::vector<Complex> zero_padded(const Img<float>& img, std::size_t rows, std::size_t cols) {
  if (img.channels != 1 && !img.empty()) programming_error("zero padding is single channel");
  if (img.rows > rows || img.cols > cols) programming_error("zero padding smaller than the image");
  std::vector<Complex> out(mat::checked_count(rows, cols, 1));
  for (std::size_t r = 0; r < img.rows; ++r) {
    const float* src = img.data.data() + r * img.cols;
    Complex* dst = out.data() + r * cols;
    for (std::size_t c = 0; c < img.cols; ++c) dst[c] = Complex(static_cast<double>(src[c]), 0.0);
  }
  return out;
}

namespace {

void check_single_channel(const Img<float>& img) {
  if (img.channels != 1) programming_error("phase correlation is single channel");
}

// The normalised cross-power spectrum of F and G, element by element, into
// `out`, which may be F itself.
void cross_power(const Complex* F, const Complex* G, Complex* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double fr = F[i].real(), fi = F[i].imag();
    const double gr = G[i].real(), gi = G[i].imag();
    const double cr = fr * gr + fi * gi;
    const double ci = fi * gr - fr * gi;
    const double m = std::hypot(cr, ci);
    const double k = m / (m * m + kEps);
    out[i] = Complex(cr * k, ci * k);
  }
}

// The displacement at the peak of a normalised cross-power spectrum of P x Q,
// which is transformed back in place; `surface` is room for the shifted real
// parts.
std::pair<double, double> displacement(std::span<Complex> cross, std::size_t P, std::size_t Q,
                                       std::vector<double>& surface) {
  const Fft2 backward(P, Q, true);
  backward.run(cross);

  // Shift so that zero displacement sits at (P/2, Q/2), both rounded down.
  // Every element is written.
  const std::size_t hp = P / 2;
  const std::size_t hq = Q / 2;
  surface.resize(P * Q);
  for (std::size_t r = 0; r < P; ++r) {
    const std::size_t rs = (r + hp) % P;
    for (std::size_t c = 0; c < Q; ++c) {
      surface[rs * Q + (c + hq) % Q] = cross[r * Q + c].real();
    }
  }

  // Strictly greater only: ties keep the earlier element and NaN never wins.
  std::size_t peak = 0;
  for (std::size_t i = 1; i < surface.size(); ++i) {
    if (surface[i] > surface[peak]) peak = i;
  }
  const std::size_t py = peak / Q;
  const std::size_t px = peak % Q;

  // Centroid over the 5 x 5 window, cut at the surface's edges (never wrapped).
  const std::size_t r0 = py >= 2 ? py - 2 : 0;
  const std::size_t r1 = std::min(py + 2, P - 1);
  const std::size_t c0 = px >= 2 ? px - 2 : 0;
  const std::size_t c1 = std::min(px + 2, Q - 1);
  double sw = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t r = r0; r <= r1; ++r) {
    for (std::size_t c = c0; c <= c1; ++c) {
      const double w = surface[r * Q + c];
      sw += w;
      sx += w * static_cast<double>(c);
      sy += w * static_cast<double>(r);
    }
  }
  sw += kEps;
  return {static_cast<double>(hq) - sx / sw, static_cast<double>(hp) - sy / sw};
}

}  // namespace

Spectrum spectrum(const Img<float>& img) {
  check_single_channel(img);
  Spectrum s;
  s.rows = img.rows;
  s.cols = img.cols;
  s.padded_rows = padded_length(img.rows);
  s.padded_cols = padded_length(img.cols);
  s.samples = zero_padded(img, s.padded_rows, s.padded_cols);
  Fft2(s.padded_rows, s.padded_cols, false).run(s.samples);
  return s;
}

std::pair<double, double> phase_correlate(const Img<float>& f, const Img<float>& g) {
  check_single_channel(f);
  check_single_channel(g);
  if (f.rows != g.rows || f.cols != g.cols) programming_error("inputs must match in size");
  Spectrum F = spectrum(f);
  {
    const Spectrum G = spectrum(g);
    // Written over F: a single correlation needs no third buffer.
    cross_power(F.samples.data(), G.samples.data(), F.samples.data(), F.samples.size());
  }
  std::vector<double> surface;
  return displacement(F.samples, F.padded_rows, F.padded_cols, surface);
}

std::pair<double, double> phase_correlate(const Spectrum& f, const Spectrum& g,
                                          CorrelationScratch& scratch) {
  if (f.rows != g.rows || f.cols != g.cols || f.samples.size() != g.samples.size() ||
      f.samples.size() != f.padded_rows * f.padded_cols) {
    programming_error("inputs must match in size");
  }
  scratch.cross.resize(f.samples.size());
  cross_power(f.samples.data(), g.samples.data(), scratch.cross.data(), f.samples.size());
  return displacement(scratch.cross, f.padded_rows, f.padded_cols, scratch.surface);
}

}  // namespace tessaplane_core::fft
