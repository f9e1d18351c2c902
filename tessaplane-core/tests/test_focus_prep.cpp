#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cv.hpp"
#include "focus.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::focus;

namespace {

using U8 = Img<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

U8 textured(std::size_t width, std::size_t height, std::uint64_t seed) {
  using namespace synthetic;
  const Scene sc = scene(width, height, 0, 1.5, seed, 1);
  return render(sc, frame_to_texture(Pose{}, width, height, 0), width, height);
}

std::size_t count_set(const U8& m) {
  std::size_t n = 0;
  for (auto v : m.data) n += v != 0;
  return n;
}

// A mask of width x 1 whose first `count` bytes hold `value`.
U8 first_set(std::size_t width, std::size_t count, std::uint8_t value) {
  U8 m = U8::zeros(1, width, 1);
  for (std::size_t i = 0; i < count; ++i) m.data[i] = value;
  return m;
}

}  // namespace

TEST(Reduction, SizesAndScales) {
  struct Case {
    std::size_t width, height, cap;
    double scale;
    std::size_t out_w, out_h;
    bool reduced;
  } cases[] = {
      {4000, 3000, 1024, 0.256, 1024, 768, true},
      {1000, 333, 512, 0.512, 512, 170, true},      // 170.496
      {2048, 1365, 1024, 0.5, 1024, 682, true},     // 682.5, half to even
      {1024, 700, 1024, 1.0, 1024, 700, false},     // long side equals the cap
      {300, 200, std::numeric_limits<std::size_t>::max(), 1.0, 300, 200, false},
      {2500, 1, 1024, 1024.0 / 2500.0, 1024, 1, true},  // 0.41 would round to 0
      {3, 5000, 1024, 1024.0 / 5000.0, 1, 1024, true},
  };
  for (const auto& c : cases) {
    const Reduction r = reduce_to(c.height, c.width, c.cap);
    EXPECT_EQ(r.scale, c.scale) << c.width << "x" << c.height;
    EXPECT_EQ(r.width, c.out_w) << c.width << "x" << c.height;
    EXPECT_EQ(r.height, c.out_h) << c.width << "x" << c.height;
    EXPECT_EQ(r.reduced, c.reduced) << c.width << "x" << c.height;
  }
}

TEST(PrepareForEcc, ReducesEqualisesAndMasks) {
  struct Case {
    std::size_t width, height, cap;
    std::size_t out_w, out_h;
    double scale;
  } cases[] = {
      {4000, 3000, 1024, 1024, 768, 0.256},
      {1000, 333, 512, 512, 170, 0.512},
      {640, 480, 640, 640, 480, 1.0},
      {2500, 1, 1024, 1024, 1, 1024.0 / 2500.0},
  };
  for (const auto& c : cases) {
    const U8 gray = textured(c.width, c.height, 3);
    const Prepared p = prepare_for_ecc(gray, c.cap);
    EXPECT_EQ(p.scale, c.scale) << c.width;
    EXPECT_EQ(p.image.cols, c.out_w) << c.width;
    EXPECT_EQ(p.image.rows, c.out_h) << c.width;
    EXPECT_EQ(p.image.channels, 1u);
    EXPECT_EQ(p.mask.cols, c.out_w);
    EXPECT_EQ(p.mask.rows, c.out_h);

    // The image is the equalised (reduced) frame as unscaled floats, the
    // mask that frame's in-focus mask.
    const U8 reduced =
        p.scale == 1.0 ? gray : tessaplane_core::cv::resize_area_u8(gray, c.out_w, c.out_h);
    const U8 equalised = tessaplane_core::cv::clahe(reduced, 2.0, 8, 8);
    ASSERT_EQ(p.image.data.size(), equalised.data.size());
    for (std::size_t i = 0; i < equalised.data.size(); ++i) {
      ASSERT_EQ(p.image.data[i], static_cast<float>(equalised.data[i]));
    }
    EXPECT_EQ(p.mask.data, focus_mask(equalised, 30.0).data);
  }
}

TEST(Percentile, LinearInterpolationBetweenOrderStatistics) {
  const std::vector<float> v = {5, 3, 1, 4, 2};
  struct Case {
    double p;
    float want;
  } cases[] = {{30, 2.2f}, {50, 3.0f}, {0, 1.0f}, {100, 5.0f}, {25, 2.0f}, {90, 4.6f}, {-10, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(percentile(v, c.p), c.want) << c.p;

  const std::vector<float> same(7, 2.5f);
  for (double p = 0; p <= 100; p += 12.5) EXPECT_EQ(percentile(same, p), 2.5f) << p;
}

// On a long scrambled list the selection leaves the values after position
// lo in no particular order, so the next order statistic must be searched
// for, not read from position lo + 1.
TEST(Percentile, MatchesTheSortedOrderOnScrambledInput) {
  std::vector<float> distinct(1001), repeated(1001);
  for (std::size_t i = 0; i < 1001; ++i) {
    distinct[i] = static_cast<float>((i * 389) % 1001) * 0.25f;
    repeated[i] = static_cast<float>((i * 389) % 1001 / 4);
  }
  for (const std::vector<float>* values : {&distinct, &repeated}) {
    std::vector<float> sorted = *values;
    std::sort(sorted.begin(), sorted.end());
    for (double p : {0.0, 0.05, 12.34, 30.0, 33.3, 50.0, 64.2, 87.65, 99.9, 100.0}) {
      const double rank = p / 100.0 * 1000.0;
      const std::size_t lo = static_cast<std::size_t>(rank);
      const float f = static_cast<float>(rank - static_cast<double>(lo));
      const float want = lo == 1000 ? sorted[lo] : sorted[lo] + (sorted[lo + 1] - sorted[lo]) * f;
      EXPECT_EQ(percentile(*values, p), want) << p;
    }
  }
}

TEST(Percentile, AboveOneHundredOrNoValuesIsAProgrammingError) {
  const std::vector<float> v = {1, 2, 3};
  EXPECT_THROW(percentile(v, 100.5), ProgrammingError);
  EXPECT_THROW(percentile(std::vector<float>{}, 30), ProgrammingError);
}

TEST(Percentile, NaNIsOrderedAfterEveryNumber) {
  // Sorted with NaN last: 1 2 3 4 5 NaN NaN.
  const std::vector<float> v = {kNaN, 4, 1, kNaN, 5, 3, 2};
  EXPECT_EQ(percentile(v, 0), 1.0f);
  EXPECT_FLOAT_EQ(percentile(v, 50), 4.0f);                // rank 3
  EXPECT_FLOAT_EQ(percentile(v, 100.0 * 2.5 / 6.0), 3.5f);  // rank 2.5
  EXPECT_TRUE(std::isnan(percentile(v, 100)));             // rank 6: a NaN
  EXPECT_TRUE(std::isnan(percentile(v, 75)));              // between 5 and NaN
  EXPECT_TRUE(std::isnan(percentile(std::vector<float>(4, kNaN), 30)));
}

TEST(FocusMask, ConstantFrameIsEntirelyInFocus) {
  U8 flat = U8::zeros(40, 50, 1);
  for (auto& v : flat.data) v = 90;
  const U8 m = focus_mask(flat, 30.0);
  EXPECT_EQ(m.rows, 40u);
  EXPECT_EQ(m.cols, 50u);
  EXPECT_EQ(count_set(m), m.data.size());
  for (auto v : m.data) ASSERT_EQ(v, 255);
}

TEST(FocusMask, MarksDetailAndLeavesFlatAreasOut) {
  // The right fifth is flat: its squared Laplacian is exactly 0 away from the
  // texture, below the 30th percentile, so it stays out of the mask (beyond
  // the reach of the blur and the dilation), while the texture is kept.
  U8 frame = textured(120, 80, 9);
  for (std::size_t r = 0; r < frame.rows; ++r) {
    for (std::size_t c = 96; c < frame.cols; ++c) frame.data[r * frame.cols + c] = 128;
  }
  const U8 m = focus_mask(frame, 30.0);
  std::size_t textured_set = 0;
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < 80; ++c) textured_set += m.data[r * m.cols + c] == 255;
    for (std::size_t c = 110; c < m.cols; ++c) {
      EXPECT_EQ(m.data[r * m.cols + c], 0) << r << "," << c;
    }
  }
  EXPECT_GT(textured_set, 80u * 80u * 9 / 10);
}

TEST(CombineMasks, IntersectionThenUnionThenNone) {
  // AND counts the bytes both masks set; OR those either sets.
  struct Case {
    std::size_t a_set, b_set;  // both masks set a prefix; AND = min, OR = max
    bool present;
    std::size_t want_set;
  } cases[] = {
      {99, 150, true, 150},  // AND 99: too few, OR 150
      {100, 300, true, 100}, // AND exactly 100
      {10, 99, false, 0},    // neither reaches 100
  };
  for (const auto& c : cases) {
    const auto m = combine_masks(first_set(400, c.a_set, 255), first_set(400, c.b_set, 255));
    ASSERT_EQ(m.has_value(), c.present) << c.a_set;
    if (m) {
      EXPECT_EQ(count_set(*m), c.want_set);
      EXPECT_EQ(m->rows, 1u);
      EXPECT_EQ(m->cols, 400u);
    }
  }
  // Bytes are combined bitwise, not as booleans.
  const auto bits = combine_masks(first_set(200, 150, 0x0f), first_set(200, 150, 0xf0));
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(bits->data[0], 0xff);
  EXPECT_FALSE(combine_masks(U8{}, U8{}).has_value());
  EXPECT_THROW((void)combine_masks(U8::zeros(2, 3, 1), U8::zeros(3, 2, 1)), ProgrammingError);
}
