#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "fft.hpp"
#include "focus.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::fft;

namespace {

using U8 = Img<std::uint8_t>;
using F32 = Img<float>;

// The textbook 2-D DFT with exponent sign -1 (forward) or +1 (inverse).
std::vector<Complex> naive_dft(const std::vector<Complex>& in, std::size_t rows, std::size_t cols,
                               bool inverse) {
  const double sign = inverse ? 1.0 : -1.0;
  std::vector<Complex> out(in.size());
  for (std::size_t k = 0; k < rows; ++k) {
    for (std::size_t l = 0; l < cols; ++l) {
      Complex s = 0.0;
      for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < cols; ++x) {
          const double angle = sign * 2.0 * std::numbers::pi *
                               (static_cast<double>(k * y) / static_cast<double>(rows) +
                                static_cast<double>(l * x) / static_cast<double>(cols));
          s += in[y * cols + x] * std::polar(1.0, angle);
        }
      }
      out[k * cols + l] = s;
    }
  }
  return out;
}

F32 to_f32(const U8& g) {
  F32 out = F32::zeros(g.rows, g.cols, 1);
  for (std::size_t i = 0; i < g.data.size(); ++i) out.data[i] = g.data[i];
  return out;
}

// A textured gray frame of width x height and the same content moved by
// (dx, dy) whole pixels: moved(x, y) = base(x - dx, y - dy).
struct Pair {
  U8 base;
  U8 moved;
};

Pair shifted_pair(std::size_t width, std::size_t height, double dx, double dy,
                  std::uint64_t seed) {
  using namespace synthetic;
  const Scene sc = scene(width, height, 16, 1.5, seed, 1);
  const Map at_origin = frame_to_texture(Pose{}, width, height, 16);
  Pose p;
  p.shift_x = -dx;
  p.shift_y = -dy;
  return {render(sc, at_origin, width, height),
          render(sc, frame_to_texture(p, width, height, 16), width, height)};
}

// Five soft blobs on a grey ground, moved by (sx, sy): frame(x, y) =
// ground(x - sx, y - sy).
F32 blobs(std::size_t rows, std::size_t cols, double sx, double sy) {
  const double centres[5][3] = {{6.3, 4.1, 90}, {13.7, 7.9, 70}, {21.2, 3.3, 110}, {9.9, 9.6, 60}, {25.1, 8.2, 80}};
  F32 out = F32::zeros(rows, cols, 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      double v = 20.0;
      for (const auto& b : centres) {
        const double x = static_cast<double>(c) - sx - b[0], y = static_cast<double>(r) - sy - b[1];
        v += b[2] * std::exp(-(x * x + y * y) / (2 * 1.3 * 1.3));
      }
      out.data[r * cols + c] = static_cast<float>(v);
    }
  }
  return out;
}

// The displacement worked out with the textbook transform: the normalised
// cross-power spectrum taken back to the plane (P x Q, the frames in its
// top-left corner), moved so that zero displacement sits at (P/2, Q/2), its
// first highest sample, and the mean position of the samples around that
// peak (up to 5 x 5, cut at the plane's edges), weighted by their values.
struct Displacement {
  double dx, dy;
  std::size_t py, px;
  double margin;  // how far the peak stands above every other sample
};

Displacement phase_correlate_ref(const F32& f, const F32& g, std::size_t P, std::size_t Q) {
  auto spectrum = [&](const F32& img) {
    std::vector<Complex> z(P * Q);
    for (std::size_t r = 0; r < img.rows; ++r)
      for (std::size_t c = 0; c < img.cols; ++c) z[r * Q + c] = img.data[r * img.cols + c];
    return naive_dft(z, P, Q, false);
  };
  const std::vector<Complex> F = spectrum(f), G = spectrum(g);
  std::vector<Complex> cross(P * Q);
  for (std::size_t i = 0; i < cross.size(); ++i) {
    const Complex c = F[i] * std::conj(G[i]);
    const double m = std::abs(c);
    cross[i] = c * (m / (m * m + 0x1p-52));
  }
  const std::vector<Complex> back = naive_dft(cross, P, Q, true);
  std::vector<double> plane(P * Q);
  for (std::size_t r = 0; r < P; ++r)
    for (std::size_t c = 0; c < Q; ++c) plane[((r + P / 2) % P) * Q + (c + Q / 2) % Q] = back[r * Q + c].real();
  std::size_t peak = 0;
  for (std::size_t i = 1; i < plane.size(); ++i)
    if (plane[i] > plane[peak]) peak = i;
  double second = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < plane.size(); ++i)
    if (i != peak) second = std::max(second, plane[i]);
  const std::size_t py = peak / Q, px = peak % Q;
  double sw = 0x1p-52, sx = 0, sy = 0;
  for (std::size_t r = py < 2 ? 0 : py - 2; r <= std::min(py + 2, P - 1); ++r) {
    for (std::size_t c = px < 2 ? 0 : px - 2; c <= std::min(px + 2, Q - 1); ++c) {
      const double w = plane[r * Q + c];
      sw += w;
      sx += w * static_cast<double>(c);
      sy += w * static_cast<double>(r);
    }
  }
  return {static_cast<double>(Q / 2) - sx / sw, static_cast<double>(P / 2) - sy / sw, py, px, plane[peak] - second};
}

}  // namespace

TEST(Fft, PaddedLengthsHaveOnlyFactorsTwoThreeFive) {
  struct Case {
    std::size_t n, padded;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 8}, {11, 12}, {97, 100}, {243, 243},
               {341, 360}, {370, 375}, {512, 512}, {257, 270}};
  for (const auto& c : cases) EXPECT_EQ(padded_length(c.n), c.padded) << c.n;
}

TEST(Fft, TransformMatchesTheDefinitionInBothDirectionsWithoutScaling) {
  struct Case {
    std::size_t rows, cols;
  } cases[] = {{1, 1}, {1, 6}, {5, 1}, {3, 4}, {6, 10}};
  for (const auto& c : cases) {
    std::vector<Complex> data(c.rows * c.cols);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = Complex(std::sin(1.3 * static_cast<double>(i)) + static_cast<double>(i % 3),
                        std::cos(0.7 * static_cast<double>(i)));
    }
    for (bool inverse : {false, true}) {
      const std::vector<Complex> want = naive_dft(data, c.rows, c.cols, inverse);
      std::vector<Complex> got = data;
      Fft2(c.rows, c.cols, inverse).run(got);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-9) << c.rows << "x" << c.cols;
      }
    }
    // Forward then inverse multiplies by rows x cols.
    std::vector<Complex> round = data;
    Fft2(c.rows, c.cols, false).run(round);
    Fft2(c.rows, c.cols, true).run(round);
    const double n = static_cast<double>(c.rows * c.cols);
    for (std::size_t i = 0; i < round.size(); ++i) {
      EXPECT_NEAR(std::abs(round[i] - data[i] * n), 0.0, 1e-9);
    }
  }
}

TEST(Fft, ZeroColumnsOrAWrongBufferAreProgrammingErrors) {
  std::vector<Complex> empty;
  EXPECT_THROW(Fft2(3, 0, false).run(empty), ProgrammingError);
  std::vector<Complex> five(5);
  EXPECT_THROW(Fft2(2, 3, false).run(five), ProgrammingError);
}

TEST(Fft, ZeroPaddedPutsTheImageTopLeft) {
  F32 img = F32::zeros(2, 3, 1);
  for (std::size_t i = 0; i < 6; ++i) img.data[i] = static_cast<float>(i + 1);
  const std::vector<Complex> z = zero_padded(img, 3, 5);
  ASSERT_EQ(z.size(), 15u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 5; ++c) {
      const double want = (r < 2 && c < 3) ? static_cast<double>(r * 3 + c + 1) : 0.0;
      EXPECT_EQ(z[r * 5 + c], Complex(want, 0.0)) << r << "," << c;
    }
  }
}

TEST(PhaseCorrelation, IdenticalFramesGiveZeroForEvenAndOddPaddedSizes) {
  struct Case {
    std::size_t width, height;  // 370 pads to 375, 243 stays 243: both odd
  } cases[] = {{370, 243}, {128, 96}};
  for (const auto& c : cases) {
    const Pair p = shifted_pair(c.width, c.height, 0, 0, 11);
    const F32 f = to_f32(p.base);
    const auto [dx, dy] = phase_correlate(f, f);
    EXPECT_NEAR(dx, 0.0, 1e-6) << c.width;
    EXPECT_NEAR(dy, 0.0, 1e-6) << c.width;
  }
}

TEST(PhaseCorrelation, DirectionOfTheMeasuredShift) {
  // b is a moved 3 right and 2 down: b(x, y) = a(x - 3, y - 2). The frame
  // borders leave a ridge through zero shift that pulls the centroid a little
  // towards it; the direction is what matters here.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{160, 120}, {243, 131}}) {
    const Pair p = shifted_pair(w, h, 3, 2, 5);
    const auto [dx, dy] = phase_correlate(to_f32(p.moved), to_f32(p.base));
    EXPECT_NEAR(dx, -3.0, 0.5) << w;
    EXPECT_NEAR(dy, -2.0, 0.5) << w;
    // Adding the result to a position in b gives the position in a.
    const auto [tx, ty] = focus::phase_correlation_translation(p.base, p.moved, 512);
    EXPECT_NEAR(tx, -3.0, 0.5) << w;
    EXPECT_NEAR(ty, -2.0, 0.5) << w;
    EXPECT_EQ(tx, dx);
    EXPECT_EQ(ty, dy);
  }
}

// The sub-pixel result is the centroid of the surface around its peak, to
// the last bits, for even, odd and padded sizes and where the window is cut
// at the surface's edge. Small frames keep the textbook transform quick.
TEST(PhaseCorrelation, SubPixelCentroidMatchesTheTextbookSurface) {
  struct Case {
    std::size_t rows, cols, P, Q;
    double sx, sy;
    bool cut;  // the window around the peak reaches past the surface's edge
  } cases[] = {
      {24, 32, 24, 32, 1.3, -0.6, false},
      {25, 27, 25, 27, -2.4, 1.7, false},
      {23, 29, 24, 30, 0.5, 0.5, false},
      {24, 32, 24, 32, -2.7, 10.6, true},   // peak in row 1
      {24, 32, 24, 32, -14.6, 1.2, true},   // peak in the last column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " moved " << c.sx << ", " << c.sy);
    const F32 f = blobs(c.rows, c.cols, 0, 0), g = blobs(c.rows, c.cols, c.sx, c.sy);
    const Displacement want = phase_correlate_ref(f, g, c.P, c.Q);
    ASSERT_GT(want.margin, 1.0);  // one clear peak: rounding cannot move it
    EXPECT_EQ(want.py < 2 || want.px < 2 || want.py + 2 >= c.P || want.px + 2 >= c.Q, c.cut);
    const auto [dx, dy] = phase_correlate(f, g);
    EXPECT_NEAR(dx, want.dx, 1e-9);
    EXPECT_NEAR(dy, want.dy, 1e-9);
  }
}

TEST(PhaseCorrelation, AllZeroFramesGiveTheOriginIndexWithoutNaN) {
  // The surface is flat 0: the peak is element 0, the centroid's weight is
  // only epsilon, and the result is the origin index itself.
  const F32 zero = F32::zeros(97, 11, 1);  // pads to 100 x 12
  const auto [dx, dy] = phase_correlate(zero, zero);
  EXPECT_DOUBLE_EQ(dx, 6.0);
  EXPECT_DOUBLE_EQ(dy, 50.0);
}

TEST(PhaseCorrelation, LargeFramesAreCorrelatedAtTheReducedSize) {
  // All-zero frames reveal the correlation size through the origin index:
  // 2048 x 1536 at max side 512 is correlated at 512 x 384 (s = 0.25), and
  // 600 x 301 at 512 x 257 (256.85 rounds up), padded to 512 x 270.
  struct Case {
    std::size_t width, height;
    double s;
    double want_dx, want_dy;
  } cases[] = {{2048, 1536, 0.25, 256.0 / 0.25, 192.0 / 0.25},
               {600, 301, 512.0 / 600.0, 256.0 / (512.0 / 600.0), 135.0 / (512.0 / 600.0)}};
  for (const auto& c : cases) {
    const U8 zero = U8::zeros(c.height, c.width, 1);
    const auto [dx, dy] = focus::phase_correlation_translation(zero, zero, 512);
    EXPECT_DOUBLE_EQ(dx, c.want_dx) << c.width;
    EXPECT_DOUBLE_EQ(dy, c.want_dy) << c.width;
  }
  // A real shift measured at a quarter of the size comes back in full pixels.
  const Pair p = shifted_pair(2048, 1536, 12, -8, 3);
  const auto [tx, ty] = focus::phase_correlation_translation(p.base, p.moved, 512);
  EXPECT_NEAR(tx, -12.0, 1.0);
  EXPECT_NEAR(ty, 8.0, 1.0);
  // Per-frame spectra made once give exactly the same result, also when the
  // correlation's room is reused from an earlier pair.
  const focus::CorrelationSpectrum ca = focus::correlation_spectrum(p.base, 512);
  const focus::CorrelationSpectrum cb = focus::correlation_spectrum(p.moved, 512);
  EXPECT_EQ(ca.scale, 0.25);
  EXPECT_EQ(ca.spectrum.cols, 512u);
  EXPECT_EQ(ca.spectrum.rows, 384u);
  fft::CorrelationScratch scratch;
  for (int round = 0; round < 2; ++round) {
    const auto [cx, cy] = focus::phase_correlation_translation(ca, cb, scratch);
    EXPECT_EQ(cx, tx);
    EXPECT_EQ(cy, ty);
    (void)focus::phase_correlation_translation(cb, ca, scratch);
  }
}

TEST(PhaseCorrelation, VeryElongatedFramesKeepAtLeastOnePixel) {
  // 3000 x 2 at max side 512 would reduce its height to 0.34 -> 0.
  U8 a = U8::zeros(2, 3000, 1);
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    a.data[i] = static_cast<std::uint8_t>((i * 37) % 251);
  }
  const auto [dx, dy] = focus::phase_correlation_translation(a, a, 512);
  EXPECT_TRUE(std::isfinite(dx));
  EXPECT_TRUE(std::isfinite(dy));
}

TEST(PhaseCorrelation, MisuseIsAProgrammingError) {
  EXPECT_THROW(phase_correlate(F32::zeros(4, 4, 3), F32::zeros(4, 4, 3)), ProgrammingError);
  EXPECT_THROW(phase_correlate(F32::zeros(4, 4, 1), F32::zeros(4, 5, 1)), ProgrammingError);
}
