/*
 * Checks the Laplacian pyramid code two ways. Double-precision filters written here, with the
 * repeating mirror at the borders, must be matched within a small tolerance. OpenCV's sepFilter2D
 * run over the whole image must be matched to the last bit. The first half covers reduce and
 * expand shapes and kernels, pyramid sizes and reconstruction, the deviation and entropy maps, and
 * the level-count helpers. The second half hands the banded filter uneven bands and compares every
 * pyramid step, including integer-plane input, with its whole-image form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cv.hpp"
#include "pyramid.hpp"
#include "reference_filters.hpp"

using namespace tessaplane_core;
using F32 = Img<float>;

namespace {

F32 pattern(std::size_t rows, std::size_t cols, std::size_t channels) {
  F32 img = F32::zeros(rows, cols, channels);
  // A sine of row, column and channel scaled to ±100, plus a ripple of 0 to 10, so samples vary
  // along every axis.
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      for (std::size_t k = 0; k < channels; ++k)
        img.at(r, c, k) = static_cast<float>(std::sin(0.37 * r + 0.91 * c + 1.3 * k) * 100.0 +
                                             (r * 7 + c * 3) % 11);
  return img;
}

F32 constant(std::size_t rows, std::size_t cols, float v) {
  F32 img = F32::zeros(rows, cols, 1);
  for (float& x : img.data) x = v;
  return img;
}

// Mirror that repeats the edge sample: fedcba|abcdef|fedcba.
std::size_t reflect(long i, std::size_t n) {
  const long len = static_cast<long>(n);
  while (i < 0 || i >= len) i = i < 0 ? -i - 1 : 2 * len - i - 1;
  return static_cast<std::size_t>(i);
}

// Separable 5-tap filter computed directly in double precision.
F32 naive_sep(const F32& img, const double (&k)[5]) {
  // The horizontal pass fills tmp and the vertical pass reads it. Because tmp is float, sums are
  // rounded between passes, which the callers' 1e-3 tolerance allows for.
  F32 tmp = F32::zeros(img.rows, img.cols, img.channels), out = tmp;
  for (std::size_t r = 0; r < img.rows; ++r)
    for (std::size_t c = 0; c < img.cols; ++c)
      for (std::size_t ch = 0; ch < img.channels; ++ch) {
        double s = 0;
        for (int t = -2; t <= 2; ++t) s += k[t + 2] * img.at(r, reflect(long(c) + t, img.cols), ch);
        tmp.at(r, c, ch) = static_cast<float>(s);
      }
  for (std::size_t r = 0; r < img.rows; ++r)
    for (std::size_t c = 0; c < img.cols; ++c)
      for (std::size_t ch = 0; ch < img.channels; ++ch) {
        double s = 0;
        for (int t = -2; t <= 2; ++t) s += k[t + 2] * tmp.at(reflect(long(r) + t, img.rows), c, ch);
        out.at(r, c, ch) = static_cast<float>(s);
      }
  return out;
}

// kReduce sums to 1, keeping a constant. kExpand sums to 2 per axis, 4 over both, making up for
// the three in four samples that zero stuffing leaves empty.
constexpr double kReduce[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
constexpr double kExpand[5] = {1 / 8.0, 4 / 8.0, 6 / 8.0, 4 / 8.0, 1 / 8.0};

void expect_near_img(const F32& a, const F32& b, float tol) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  ASSERT_EQ(a.channels, b.channels);
  for (std::size_t i = 0; i < a.data.size(); ++i) ASSERT_NEAR(a.data[i], b.data[i], tol) << "sample " << i;
}

}  // namespace

TEST(Pyramid, ReduceHalvesRoundingUpAndKeepsChannels) {
  struct Case { std::size_t rows, cols, ch, out_rows, out_cols; };
  // Output sides are (n + 1) / 2: 5 gives 3, 7 gives 4, 9 gives 5, 2 gives 1, and 1 stays 1.
  for (const Case& c : {Case{5, 7, 1, 3, 4}, Case{1, 1, 1, 1, 1}, Case{8, 6, 3, 4, 3}, Case{2, 9, 2, 1, 5}}) {
    const F32 out = pyramid::reduce(pattern(c.rows, c.cols, c.ch));
    EXPECT_EQ(out.rows, c.out_rows);
    EXPECT_EQ(out.cols, c.out_cols);
    EXPECT_EQ(out.channels, c.ch);
  }
}

TEST(Pyramid, ReduceAndExpandUseTheirKernelsWithTheRepeatingMirror) {
  // Sizes odd and even, so that both the edge handling and the subsampling of
  // the last row/column are exercised.
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{7, 6}, {4, 9}, {3, 3}}) {
    const F32 img = pattern(rows, cols, 2);
    const F32 blurred = naive_sep(img, kReduce);
    // Blur with kReduce, then keep rows and columns 0, 2, 4 and so on, which is 4 rows out of 7.
    F32 expected = F32::zeros((rows + 1) / 2, (cols + 1) / 2, 2);
    for (std::size_t r = 0; r < expected.rows; ++r)
      for (std::size_t c = 0; c < expected.cols; ++c)
        for (std::size_t k = 0; k < 2; ++k) expected.at(r, c, k) = blurred.at(2 * r, 2 * c, k);
    expect_near_img(pyramid::reduce(img), expected, 1e-3f);

    // Each sample goes to twice its row and column in a zero image of double size, which is then
    // blurred with kExpand.
    F32 stuffed = F32::zeros(2 * rows, 2 * cols, 2);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t k = 0; k < 2; ++k) stuffed.at(2 * r, 2 * c, k) = img.at(r, c, k);
    expect_near_img(pyramid::expand(img, 2 * rows, 2 * cols), naive_sep(stuffed, kExpand), 1e-3f);
  }
}

TEST(Pyramid, ExpandTakesTheTopLeftOfTheDoubledImage) {
  const F32 img = pattern(3, 4, 1);
  const F32 full = pyramid::expand(img, 6, 8);
  ASSERT_EQ(full.rows, 6u);
  ASSERT_EQ(full.cols, 8u);
  // One short of the doubled size on each side, the result must be exactly the top-left of the
  // full one.
  const F32 part = pyramid::expand(img, 5, 7);
  ASSERT_EQ(part.rows, 5u);
  ASSERT_EQ(part.cols, 7u);
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 7; ++c) EXPECT_EQ(part.at(r, c, 0), full.at(r, c, 0));
  // Away from the edges the 4x gain of the kernel keeps a constant; at the
  // edges the mirror repeats stuffed zeros or samples, so it does not.
  const F32 flat = pyramid::expand(constant(4, 4, 8.0f), 8, 8);
  for (std::size_t r = 2; r < 6; ++r)
    for (std::size_t c = 2; c < 6; ++c) EXPECT_FLOAT_EQ(flat.at(r, c, 0), 8.0f);
  // At column 0 the mirror sends tap -1 to column 0, a sample, and tap -2 to empty column 1,
  // leaving weights 0.5, 0.75 and 0.125 on samples. Row 2 is interior, where the vertical weights
  // on samples add to 1.
  EXPECT_FLOAT_EQ(flat.at(2, 0, 0), 11.0f);  // (0.5 + 0.75 + 0.125) x 8
  EXPECT_THROW(pyramid::expand(img, 7, 8), ProgrammingError);
  EXPECT_THROW(pyramid::expand(img, 6, 9), ProgrammingError);
}

TEST(Pyramid, LaplacianPyramidSizes) {
  // Three levels give four entries: three differences and the last reduced image, so 25 rows
  // become 13 and 15 columns become 8.
  const auto p = pyramid::laplacian_pyramid(pattern(100, 60, 3), 3);
  ASSERT_EQ(p.size(), 4u);
  const std::size_t expected[4][2] = {{100, 60}, {50, 30}, {25, 15}, {13, 8}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].rows, expected[i][0]);
    EXPECT_EQ(p[i].cols, expected[i][1]);
    EXPECT_EQ(p[i].channels, 3u);
  }
  // Far more levels than halvings: entries stop at 1 x 1.
  const auto deep = pyramid::laplacian_pyramid(pattern(5, 3, 1), 6);
  // Rows go 5, 3, 2, 1 and then stay at 1, so six levels still give seven entries.
  ASSERT_EQ(deep.size(), 7u);
  EXPECT_EQ(deep.back().rows, 1u);
  EXPECT_EQ(deep.back().cols, 1u);

  const F32 img = pattern(9, 5, 2);
  const auto zero = pyramid::laplacian_pyramid(img, 0);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].data, img.data);
}

TEST(Pyramid, ReconstructInvertsTheLaplacianPyramid) {
  // The 17x1 case has a width that cannot halve, yet it must still rebuild within 1e-3.
  for (auto [rows, cols, ch, levels] :
       {std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{100, 60, 3, 3},
        {37, 53, 1, 5}, {17, 1, 3, 4}, {64, 64, 1, 6}}) {
    const F32 img = pattern(rows, cols, ch);
    const auto p = pyramid::laplacian_pyramid(img, levels);
    expect_near_img(pyramid::reconstruct(p), img, 1e-3f);
  }
  const std::vector<F32> one{pattern(4, 5, 3)};
  EXPECT_EQ(pyramid::reconstruct(one).data, one[0].data);
  EXPECT_THROW(pyramid::reconstruct({}), ProgrammingError);
}

TEST(Pyramid, RegionDeviation) {
  // A large constant makes meansq - mean^2 round to small negative values:
  // they must give 0, never NaN.
  for (float v : {0.0f, 1234.567f, 77777.7f}) {
    // Mean of squares minus the squared mean is 0 exactly, but in float it can fall below 0 at
    // large values.
    const F32 dev = pyramid::region_deviation(constant(9, 11, v), 3);
    for (float x : dev.data) EXPECT_EQ(x, 0.0f) << v;
  }
  F32 spike = constant(5, 5, 0.0f);
  spike.at(2, 2, 0) = 9.0f;
  const F32 dev = pyramid::region_deviation(spike, 3);
  EXPECT_NEAR(dev.at(2, 2, 0), std::sqrt(8.0f), 1e-5f);  // mean 1, mean of squares 9
  // After mirroring, the corner's 3x3 window covers only rows and columns 0 and 1, so it never
  // reaches the spike at (2, 2).
  EXPECT_EQ(dev.at(0, 0, 0), 0.0f);
  EXPECT_EQ(dev.rows, 5u);
}

TEST(Pyramid, RegionEntropy) {
  for (float v : {0.0f, 42.0f}) {
    for (float x : pyramid::region_entropy(constant(6, 7, v), 8).data) EXPECT_EQ(x, 0.0f);
  }
  // Every sample here equals either the low or the high end of the range, which gives 0.
  F32 two = constant(6, 7, 3.0f);
  for (std::size_t i = 0; i < two.data.size(); i += 3) two.data[i] = -5.0f;
  for (float x : pyramid::region_entropy(two, 8).data) EXPECT_EQ(x, 0.0f);

  // lo, hi and their midpoint; a window of 1 shows the per-sample entropy.
  F32 three = F32::zeros(1, 3, 1);
  // lo is 10 and hi is 30, so the ends give 0 and the midpoint 20 gives 1.
  three.data = {10.0f, 20.0f, 30.0f};
  const F32 e = pyramid::region_entropy(three, 1);
  EXPECT_EQ(e.data[0], 0.0f);
  EXPECT_FLOAT_EQ(e.data[1], 1.0f);
  EXPECT_EQ(e.data[2], 0.0f);

  // The range is taken over every channel together.
  F32 rgb = F32::zeros(1, 1, 3);
  // lo 0 and hi 100 come from all three channels together. Taken per channel, each range would be
  // a single value.
  rgb.data = {0.0f, 50.0f, 100.0f};
  EXPECT_FLOAT_EQ(pyramid::region_entropy(rgb, 1).data[1], 1.0f);

  // A NaN sample does not change lo/hi but spreads through the window mean.
  F32 with_nan = F32::zeros(1, 9, 1);
  with_nan.data = {10, 20, 30, 10, std::numeric_limits<float>::quiet_NaN(), 10, 30, 10, 30};
  const F32 en = pyramid::region_entropy(with_nan, 1);
  EXPECT_FLOAT_EQ(en.data[1], 1.0f);
  EXPECT_TRUE(std::isnan(en.data[4]));
  // Window 3 at indices 3 and 5 takes in the NaN at index 4. At index 0 the mirror reads 0, 0 and
  // 1, and at index 8 it reads 7, 8 and 8.
  const F32 wide = pyramid::region_entropy(with_nan, 3);
  EXPECT_TRUE(std::isnan(wide.data[3]));
  EXPECT_TRUE(std::isnan(wide.data[5]));
  EXPECT_FALSE(std::isnan(wide.data[0]));
  EXPECT_FALSE(std::isnan(wide.data[8]));
}

TEST(Pyramid, AutoLevels) {
  const std::pair<std::size_t, std::size_t> table[] = {
      {0, 0}, {16, 0}, {17, 1}, {33, 1}, {34, 2}, {67, 2}, {68, 3}, {135, 3}, {136, 4},
      {271, 4}, {272, 5}, {480, 5}, {543, 5}, {544, 6}, {10000, 6}};
  // A level is added at 17 and again at each doubling (34, 68, 136, 272, 544); 10000 still gives
  // 6.
  for (auto [m, levels] : table) EXPECT_EQ(pyramid::auto_levels(m), levels) << m;
}

// The halvings that bring a side to 1: the smallest L with 2^L >= m.
TEST(Pyramid, LevelCapacity) {
  constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
  const std::pair<std::size_t, std::size_t> table[] = {
      {0, 0},  {1, 0},  {2, 1},  {3, 2},  {4, 2},           {5, 3},          {17, 5},
      {48, 6}, {64, 6}, {65, 7}, {1ull << 63, 63}, {(1ull << 63) + 1, 64}, {top, 64}};
  // 3 needs 2 because 4 >= 3, and 65 needs 7 because 128 >= 65. The largest size_t gives 64,
  // though 2^64 does not fit in size_t.
  for (auto [m, levels] : table) EXPECT_EQ(pyramid::level_capacity(m), levels) << m;
  // The coarsest entry of a pyramid with that many levels is 1 wide.
  for (std::size_t m : {3u, 5u, 48u, 65u}) {
    // Rows reach 1 exactly at the last entry, never earlier; the columns, nine wider, are not
    // checked.
    const auto p = pyramid::laplacian_pyramid(F32::zeros(m, m + 9, 1), pyramid::level_capacity(m));
    EXPECT_EQ(p.back().rows, 1u) << m;
    EXPECT_GT(p[p.size() - 2].rows, 1u) << m;
  }
}

// ---- bands ---------------------------------------------------------------

namespace {

// The same weights as kReduce and kExpand. Each is a sum of powers of two, so float holds it
// exactly.
constexpr float kReduceTaps[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
constexpr float kExpandTaps[5] = {0.125f, 0.5f, 0.75f, 0.5f, 0.125f};

// OpenCV's separable filter over the whole image at once, called directly:
// what every band of the engine's filters must reproduce bit for bit.
F32 whole_filter(const F32& img, const float (&taps)[5]) {
  F32 out = F32::zeros(img.rows, img.cols, img.channels);
  // The Mat headers wrap the Img buffers without copying, so sepFilter2D writes straight into out.
  // The const_cast only satisfies the Mat constructor, and src is only read.
  const int type = CV_MAKETYPE(CV_32F, static_cast<int>(img.channels));
  const ::cv::Mat src(static_cast<int>(img.rows), static_cast<int>(img.cols), type,
                      const_cast<float*>(img.data.data()));
  ::cv::Mat dst(static_cast<int>(img.rows), static_cast<int>(img.cols), type, out.data.data());
  const ::cv::Mat k(5, 1, CV_32F, const_cast<float*>(taps));
  ::cv::sepFilter2D(src, dst, CV_32F, k, k, ::cv::Point(-1, -1), 0.0, ::cv::BORDER_REFLECT);
  return out;
}

F32 whole_reduce(const F32& img) { return test_support::even_samples(whole_filter(img, kReduceTaps)); }

F32 whole_expand(const F32& img, std::size_t rows, std::size_t cols) {
  return test_support::top_left(whole_filter(test_support::zero_stuffed(img), kExpandTaps), rows, cols);
}

// Sizes whose row counts split into uneven bands, with 1 to 3 channels.
struct Shape {
  std::size_t rows, cols, channels;
};
constexpr Shape kShapes[] = {{1, 1, 1}, {2, 3, 3}, {5, 7, 1}, {37, 23, 3}, {130, 9, 2}, {301, 67, 3}};

}  // namespace

TEST(PyramidBands, EveryBandOfTheFilterIsThatPartOfTheWholeImageFilter) {
  for (const Shape& s : kShapes) {
    const F32 img = pattern(s.rows, s.cols, s.channels);
    for (const auto* taps : {&kReduceTaps, &kExpandTaps}) {
      const F32 whole = whole_filter(img, *taps);
      const std::size_t len = s.cols * s.channels;
      for (std::size_t height : {1u, 2u, 3u, 5u, 16u}) {
        // Each band handed over with just the two rows the taps reach on
        // either side (fewer at the image's edges), or inside the whole image.
        for (bool tight : {true, false}) {
          std::vector<float> got(img.data.size(), -1.0f);
          for (std::size_t first = 0; first < s.rows; first += height) {
            const std::size_t last = std::min(s.rows, first + height);
            // Tight bands get at most two rows above and below. With 37 rows and bands of 16, the
            // last band covers rows 32 to 36 and is given rows 30 to 36. Where clipping removes
            // rows, the filter must use the image's own mirror instead.
            const std::size_t top = tight ? (first >= 2 ? first - 2 : 0) : 0;
            const std::size_t bottom = tight ? std::min(s.rows, last + 2) : s.rows;
            // The band is given as rows first - top to last - top of the rows handed over, and its
            // output goes to its place in the full image.
            tessaplane_core::cv::sep_filter_band(img.data.data() + top * len, bottom - top, s.cols, s.channels,
                                first - top, last - top, *taps, *taps, tessaplane_core::cv::Border::Reflect,
                                got.data() + first * len);
          }
          for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], whole.data[i]) << s.rows << "x" << s.cols << "x" << s.channels
                                             << " bands of " << height << " tight " << tight
                                             << " sample " << i;
          }
        }
      }
    }
  }
}

// Reduce, expand, the pyramid and its collapse work in bands on the pool;
// their results are those of the whole-image filters, to the last bit.
TEST(PyramidBands, PyramidStepsEqualTheirWholeImageForms) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << "x" << s.channels);
    const F32 img = pattern(s.rows, s.cols, s.channels);
    const F32 small = whole_reduce(img);
    EXPECT_EQ(pyramid::reduce(img).data, small.data);
    EXPECT_EQ(pyramid::expand(small, s.rows, s.cols).data, whole_expand(small, s.rows, s.cols).data);

    std::vector<F32> expected;
    F32 cur = img;
    // Each level is the image minus its reduced copy expanded back to its size. The reduced copy
    // carries on, and the last one becomes the fourth entry.
    for (std::size_t l = 0; l < 3; ++l) {
      F32 next = whole_reduce(cur);
      const F32 up = whole_expand(next, cur.rows, cur.cols);
      for (std::size_t i = 0; i < cur.data.size(); ++i) cur.data[i] -= up.data[i];
      expected.push_back(std::move(cur));
      cur = std::move(next);
    }
    expected.push_back(cur);
    const auto got = pyramid::laplacian_pyramid(img, 3);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t l = 0; l < got.size(); ++l) EXPECT_EQ(got[l].data, expected[l].data) << "level " << l;

    F32 collapsed = expected.back();
    // l-- > 0 counts 2, 1, 0 on an unsigned index without wrapping. Each step expands to the next
    // finer size and adds that level.
    for (std::size_t l = 3; l-- > 0;) {
      collapsed = whole_expand(collapsed, expected[l].rows, expected[l].cols);
      for (std::size_t i = 0; i < collapsed.data.size(); ++i) collapsed.data[i] += expected[l].data[i];
    }
    EXPECT_EQ(pyramid::reconstruct(got).data, collapsed.data);
    EXPECT_EQ(pyramid::reconstruct(std::vector<F32>(got)).data, collapsed.data);
  }
}

// A plane read by rows from 8- or 16-bit samples gives what its float copy
// gives, and a reused output takes the new shape whatever it held.
TEST(PyramidBands, IntegerPlanesReduceLikeTheirFloatCopies) {
  Img<std::uint8_t> u8 = Img<std::uint8_t>::zeros(61, 45, 3);
  Img<std::uint16_t> u16 = Img<std::uint16_t>::zeros(61, 45, 3);
  F32 f8 = F32::zeros(61, 45, 3), f16 = f8;
  for (std::size_t i = 0; i < u8.data.size(); ++i) {
    // Multipliers 37 and 4099 spread samples over the full 8- and 16-bit ranges. Such integers are
    // exact in float, so the float copies hold the same values.
    u8.data[i] = static_cast<std::uint8_t>((i * 37) % 256);
    u16.data[i] = static_cast<std::uint16_t>((i * 4099) % 65536);
    f8.data[i] = u8.data[i];
    f16.data[i] = u16.data[i];
  }
  pyramid::BandRooms rooms;
  // out starts at 200x300x1 with non-zero samples, so reduce_into must replace both shape and
  // contents. One BandRooms serves both calls.
  F32 out = pattern(200, 300, 1);
  pyramid::reduce_into(pyramid::Rows(u8), out, rooms);
  EXPECT_EQ(out.data, whole_reduce(f8).data);
  pyramid::reduce_into(pyramid::Rows(u16), out, rooms);
  EXPECT_EQ(out.data, whole_reduce(f16).data);
  EXPECT_EQ(out.rows, 31u);
  EXPECT_EQ(out.cols, 23u);
}
