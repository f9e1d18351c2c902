/*
 * Tests the cv wrappers for resizing, blurs, filters, Lab and grey conversion, affine warps, box
 * and separable filters, dilation, CLAHE, Laplacian and Sobel, each on small synthetic images made
 * by the helpers below. Lab lightness is checked against a direct OpenCV cvtColor of the same
 * bytes. Each `_into` variant is run into a NaN-filled buffer of the right shape and into a
 * wrongly shaped one. Kernel misuse, in-place filtering and OpenCV's own failures are all expected
 * as ProgrammingError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cv.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::cv;

namespace {

// Samples in storage order get (i mod 251) * 0.5, running 0 to 125 and repeating (sample 252 holds
// 0.5), so neighbours differ and any copy, blur or shift shows up.
F32 ramp(std::size_t rows, std::size_t cols, std::size_t channels = 1) {
  F32 img = F32::zeros(rows, cols, channels);
  for (std::size_t i = 0; i < img.size(); ++i) img.data[i] = static_cast<float>(i % 251) * 0.5f;
  return img;
}

// A single-channel plane with every sample v, on which blurs, box filters and derivatives have
// exactly known results.
F32 constant(std::size_t rows, std::size_t cols, float v) {
  F32 img = F32::zeros(rows, cols, 1);
  for (auto& s : img.data) s = v;
  return img;
}

}  // namespace

TEST(Cv, ResizeToOwnSizeIsACopyAndOtherSizesAreExact) {
  F32 img = ramp(30, 40, 3);
  // Width comes before height, so 40, 30 is the image's own size and must give identical samples.
  F32 same = resize_area(img, 40, 30);
  EXPECT_EQ(same.data, img.data);
  struct Case {
    std::size_t w, h;
  } cases[] = {{20, 15}, {17, 29}, {80, 10}};
  for (auto c : cases) {
    F32 out = resize_area(img, c.w, c.h);
    EXPECT_EQ(out.cols, c.w);
    EXPECT_EQ(out.rows, c.h);
    EXPECT_EQ(out.channels, 3u);
  }
  U8 g = U8::zeros(30, 40, 1);
  EXPECT_EQ(resize_area_u8(g, 40, 30).data, g.data);
  EXPECT_EQ(resize_area_u8(g, 7, 9).rows, 9u);
}

TEST(Cv, GaussianBlurKernelOneIsAPlainCopy) {
  F32 img = ramp(10, 12);
  EXPECT_EQ(gaussian_blur(img, 1, 123.0).data, img.data);
  F32 blurred = gaussian_blur(img, 5, 0.0);
  // The ramp is not constant, so a real 5-wide blur must change at least one sample.
  EXPECT_NE(blurred.data, img.data);
}

TEST(Cv, LabLightnessOfWhiteAndBlack) {
  U8 rgb = U8::zeros(1, 2, 3);
  // Only the first pixel's three bytes become 255, so pixel 0 is white and pixel 1 stays black.
  for (int k = 0; k < 3; ++k) rgb.data[static_cast<std::size_t>(k)] = 255;
  F32 l = rgb_to_lab_l_f32(rgb);
  ASSERT_EQ(l.channels, 1u);
  EXPECT_FLOAT_EQ(l.data[0], 255.0f);
  EXPECT_FLOAT_EQ(l.data[1], 0.0f);
}

// The lightness of any run of whole rows is that part of the whole image's,
// as OpenCV converts the whole image at once.
TEST(Cv, LabLightnessOfSomeRowsIsThatPartOfTheWholeImage) {
  const std::size_t rows = 23, cols = 17;
  U8 rgb = U8::zeros(rows, cols, 3);
  // (i * 97 + i / 7) mod 256 spreads varied bytes over all three channels.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb.data[i] = static_cast<std::uint8_t>((i * 97 + i / 7) % 256);
  ::cv::Mat lab;
  ::cv::cvtColor(::cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC3, rgb.data.data()), lab,
                 ::cv::COLOR_RGB2Lab);
  std::vector<std::uint8_t> expected(rows * cols);
  // Channel 0 of each interleaved Lab pixel is L.
  for (std::size_t p = 0; p < expected.size(); ++p) expected[p] = lab.data[3 * p];
  for (std::size_t height : {1u, 4u, 23u}) {
    // room holds one band's RGB bytes and is reused for every band; got starts at zero so an
    // unwritten row fails the comparison.
    std::vector<std::uint8_t> got(rows * cols, 0), room(height * cols * 3);
    for (std::size_t first = 0; first < rows; first += height) {
      // The last band may be short: 23 rows in bands of 4 give five of 4 and one of 3.
      const std::size_t n = std::min(height, rows - first);
      // Input advances by first * cols * 3 bytes and output by first * cols, one lightness byte
      // per pixel.
      lab_lightness_rows(rgb.data.data() + first * cols * 3, n, cols, room.data(), got.data() + first * cols);
    }
    EXPECT_EQ(got, expected) << "bands of " << height;
  }
  EXPECT_EQ(rgb_to_lab_l_u8(rgb).data, mat::Samples<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(Cv, GrayIsOneChannel) {
  U8 rgb = U8::zeros(3, 4, 3);
  // Every pixel is pure green at 200, which must come out above 100 in grey.
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb.data[i + 1] = 200;
  U8 g = rgb_to_gray_u8(rgb);
  EXPECT_EQ(g.channels, 1u);
  EXPECT_EQ(g.size(), 12u);
  EXPECT_GT(g.data[0], 100);
}

TEST(Cv, WarpIdentityKeepsEveryInterpolation) {
  F32 img = ramp(8, 9);
  for (auto interp : {Interpolation::Linear, Interpolation::Cubic, Interpolation::Nearest}) {
    // With false the matrix maps source to destination; the identity leaves every sample where it
    // is under all three interpolations.
    F32 out = warp_affine(img, Affine::identity(), 9, 8, interp, Border::Constant, false);
    EXPECT_EQ(out.data, img.data);
  }
}

TEST(Cv, WarpDirectionAndConstantBorder) {
  F32 img = F32::zeros(1, 6, 1);
  for (std::size_t c = 0; c < 6; ++c) img.data[c] = static_cast<float>(c + 1);
  Affine shift = Affine::translation(2, 0);
  F32 fwd = warp_affine(img, shift, 6, 1, Interpolation::Linear, Border::Constant, false);
  // Translation by 2 without inversion moves content right: output column 2 takes input column 0,
  // and columns 0 and 1 fall outside and get the constant 0.
  EXPECT_EQ(fwd.data, (mat::Samples<float>{0, 0, 1, 2, 3, 4}));
  F32 inv = warp_affine(img, shift, 6, 1, Interpolation::Linear, Border::Constant, true);
  // With the inverse flag the matrix maps destination to source, so output column 0 reads input
  // column 2 and the content moves left.
  EXPECT_EQ(inv.data, (mat::Samples<float>{3, 4, 5, 6, 0, 0}));

  U8 u = U8::zeros(1, 6, 1);
  for (std::size_t c = 0; c < 6; ++c) u.data[c] = static_cast<std::uint8_t>(10 * (c + 1));
  // Output columns 0 and 1 read source columns -2 and -1, which Reflect mirrors with the edge
  // repeated to 20 and 10.
  U8 reflected = warp_affine_u8(u, shift, 6, 1, Interpolation::Linear, Border::Reflect);
  EXPECT_EQ(reflected.data[0], 20);  // mirror repeating the edge: b a | a b ...
  EXPECT_EQ(reflected.data[1], 10);
  EXPECT_EQ(reflected.data[2], 10);
}

TEST(Cv, Filter2dCentralDifference) {
  F32 row = F32::zeros(1, 5, 1);
  for (std::size_t c = 0; c < 5; ++c) row.data[c] = static_cast<float>(c);
  F32 k(mat::Samples<float>{-0.5f, 0.0f, 0.5f}, 1, 3, 1);
  F32 g = filter_2d(row, k, Border::Reflect101);
  // The kernel is applied unflipped, giving (x[c+1] - x[c-1]) / 2 = 1 inside; Reflect101 mirrors
  // without repeating the edge, so x[-1] = x[1] and column 0 gives (1 - 1) / 2 = 0, and likewise
  // column 4.
  EXPECT_EQ(g.data, (mat::Samples<float>{0, 1, 1, 1, 0}));

  F32 k3 = F32::zeros(1, 3, 3);
  EXPECT_THROW(
      {
        try {
          filter_2d(row, k3, Border::Reflect101);
        } catch (const ProgrammingError& e) {
          EXPECT_STREQ(e.what(), "filter kernels are single channel");
          // Rethrowing lets EXPECT_THROW still check the type after the message was checked.
          throw;
        }
      },
      ProgrammingError);
}

// A buffer kept from call to call: a filter or warp into it reuses its
// storage when it has the output's shape, replaces it otherwise, and never
// lets what it held show through.
TEST(Cv, OutputBuffersAreReusedOrReplaced) {
  const F32 img = ramp(23, 37);
  F32 k(mat::Samples<float>{-0.5f, 0.0f, 0.5f}, 1, 3, 1);
  const Affine m{0.98f, 0.05f, 1.3f, -0.04f, 1.01f, -2.2f};
  struct Op {
    const char* name;
    F32 want;
    std::function<void(F32&)> into;
  } ops[] = {
      {"warp", warp_affine(img, m, 31, 19, Interpolation::Linear, Border::Constant, true),
       [&](F32& out) {
         warp_affine_into(img, m, 31, 19, Interpolation::Linear, Border::Constant, true, out);
       }},
      {"filter", filter_2d(img, k, Border::Reflect101),
       [&](F32& out) { filter_2d_into(img, k, Border::Reflect101, out); }},
      {"blur", gaussian_blur(img, 5, 0.0), [&](F32& out) { gaussian_blur_into(img, 5, 0.0, out); }},
      {"copy", gaussian_blur(img, 1, 0.0), [&](F32& out) { gaussian_blur_into(img, 1, 0.0, out); }},
  };
  for (auto& op : ops) {
    // NaN fill makes any sample left unwritten fail the equality, as NaN equals nothing.
    F32 same = constant(op.want.rows, op.want.cols, std::numeric_limits<float>::quiet_NaN());
    const float* storage = same.data.data();
    op.into(same);
    EXPECT_EQ(same.data, op.want.data) << op.name;
    // Same storage pointer means the right-shaped buffer was reused, not reallocated.
    EXPECT_EQ(same.data.data(), storage) << op.name;
    // 5 x 7 matches none of the outputs' shapes, so the buffer must be replaced with the output's
    // size.
    F32 other = constant(5, 7, 1.0f);
    op.into(other);
    EXPECT_EQ(other.data, op.want.data) << op.name;
    EXPECT_EQ(other.rows, op.want.rows) << op.name;
    EXPECT_EQ(other.cols, op.want.cols) << op.name;
  }
  F32 self = img;
  // The same image as input and output must be rejected, including the kernel-1 copy.
  EXPECT_THROW(filter_2d_into(self, k, Border::Reflect101, self), ProgrammingError);
  EXPECT_THROW(gaussian_blur_into(self, 1, 0.0, self), ProgrammingError);
}

// A 0/1 mask warped with the nearest neighbour picks the same pixels whether
// it is held as bytes or as floats, whatever the warp.
TEST(Cv, NearestWarpOfBytesPicksThePixelsOfFloats) {
  U8 bytes = U8::zeros(48, 64, 1);
  F32 floats = F32::zeros(48, 64, 1);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < bytes.data.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Bit 28 of each linear congruential state gives a 0 or 1 mask sample.
    bytes.data[i] = (state >> 28) & 1u;
    floats.data[i] = static_cast<float>(bytes.data[i]);
  }
  // The half-pixel translation puts sample positions midway between pixels, where byte and float
  // paths must round the same way.
  const Affine warps[] = {Affine::translation(0.5f, -0.5f), Affine::translation(3.37f, 2.71f),
                          Affine{0.9994f, -0.0349f, 4.2f, 0.0349f, 0.9994f, -3.1f},
                          Affine{1.013f, 0.002f, -0.49f, -0.003f, 0.987f, 0.51f}};
  for (const Affine& m : warps) {
    U8 b;
    warp_affine_into(bytes, m, 60, 44, Interpolation::Nearest, Border::Constant, true, b);
    const F32 f = warp_affine(floats, m, 60, 44, Interpolation::Nearest, Border::Constant, true);
    ASSERT_EQ(b.data.size(), f.data.size());
    for (std::size_t i = 0; i < b.data.size(); ++i) {
      ASSERT_EQ(static_cast<float>(b.data[i]), f.data[i]) << i << " of warp tx " << m.tx;
    }
  }
}

TEST(Cv, BoxFiltersOnAConstantPlane) {
  F32 c = constant(7, 5, 3.0f);
  // The box filters are normalised here: the mean of squares of 3 is 9 and the mean is 3.
  for (float v : sqr_box_filter(c, 3, 3, Border::Reflect).data) EXPECT_FLOAT_EQ(v, 9.0f);
  for (float v : box_filter(c, 3, 3, Border::Reflect).data) EXPECT_FLOAT_EQ(v, 3.0f);
}

TEST(Cv, SeparableFilterKeepsChannelsAndSum) {
  F32 c = F32::zeros(6, 6, 3);
  for (auto& s : c.data) s = 2.0f;
  // The binomial kernel sums to 1, so a constant plane of 2 stays 2 in every channel.
  const float k[] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  F32 out = sep_filter(c, k, k, Border::Reflect);
  EXPECT_EQ(out.channels, 3u);
  for (float v : out.data) EXPECT_FLOAT_EQ(v, 2.0f);
}

TEST(Cv, DilateIgnoresOutsidePixels) {
  U8 m = U8::zeros(9, 9, 1);
  m.data[4 * 9 + 4] = 255;
  U8 d = dilate_ellipse(m, 7, 7);
  EXPECT_EQ(d.data[4 * 9 + 4], 255);
  EXPECT_EQ(d.data[4 * 9 + 1], 255);  // three columns away, inside the ellipse
  EXPECT_EQ(d.data[0], 0);            // corner of the 7x7 box is outside the ellipse
  U8 empty = dilate_ellipse(U8::zeros(5, 5, 1), 7, 7);
  for (auto v : empty.data) EXPECT_EQ(v, 0);  // the border never wins the maximum
}

TEST(Cv, ClaheLaplacianSobelShapes) {
  U8 g = U8::zeros(32, 48, 1);
  for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = static_cast<std::uint8_t>((i * 7) % 256);
  U8 eq = clahe(g, 2.0, 8, 8);
  EXPECT_EQ(eq.size(), g.size());
  F32 f = ramp(16, 16);
  EXPECT_EQ(laplacian3(f).size(), f.size());
  // A first x-derivative of a constant plane is 0 everywhere, borders included.
  F32 gx = sobel(constant(16, 16, 5.0f), 1, 0, 5);
  for (float v : gx.data) EXPECT_FLOAT_EQ(v, 0.0f);
}

TEST(Cv, OpenCvFailuresArePrunedIntoProgrammingErrorsNamingTheStep) {
  F32 img = ramp(4, 4);
  try {
    // A zero kernel size makes OpenCV fail; the error text must begin with the step's name, as
    // rfind at position 0 checks.
    box_filter(img, 0, 0, Border::Reflect);
    FAIL();
  } catch (const ProgrammingError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("boxFilter", 0), 0u) << e.what();
  }
}

// The reported OpenCV version must not be the fallback text "unknown".
TEST(Cv, VersionIsKnown) { EXPECT_NE(opencv_version(), "unknown"); }
