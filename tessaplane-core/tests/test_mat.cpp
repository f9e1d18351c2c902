/*
 * Exercises the Img container, whose samples sit interleaved in row-major order, along with a few
 * shared pieces. For Img it covers length and overflow checks, zeroing of reused memory, and
 * reshaping that keeps storage which fits. It also checks Hooks stage names and no-op defaults,
 * Error kinds and texts, Result as value or error, and the number formatter used in reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hooks.hpp"
#include "mat.hpp"

using namespace tessaplane_core;

TEST(Img, LengthCheckNamesTheShape) {
  try {
    // Five samples against a 2x3x1 shape, which needs six, so construction must throw with a
    // message naming the shape.
    Img<std::uint8_t> img(mat::Samples<std::uint8_t>(5), 2, 3, 1);
    FAIL() << "expected a programming error";
  } catch (const ProgrammingError& e) {
    EXPECT_NE(std::string(e.what()).find("buffer length does not match 2x3x1"), std::string::npos)
        << e.what();
  }
}

TEST(Img, InterleavedRowMajorLayout) {
  mat::Samples<std::uint8_t> v = {0, 1, 2, 3, 4, 5};
  Img<std::uint8_t> g(std::move(v), 2, 3, 1);
  // The index is (row*cols + col)*channels + channel: (1*3 + 2)*1 + 0 = 5, the last of the six
  // samples.
  EXPECT_EQ(g.at(1, 2, 0), 5);
  EXPECT_EQ(g.index(1, 2, 0), 5u);

  // 2x2x3 gives 12 samples, and (1, 0, 1) lands at (1*2 + 0)*3 + 1 = 7.
  auto rgb = Img<std::uint16_t>::zeros(2, 2, 3);
  EXPECT_EQ(rgb.size(), 12u);
  EXPECT_EQ(rgb.index(1, 0, 1), 7u);  // green of row 1, column 0
}

TEST(Img, EmptyImagesAreValid) {
  Img<float> a(mat::Samples<float>(), 0, 5, 3);
  Img<float> b(mat::Samples<float>(), 4, 0, 1);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
}

TEST(Img, OverflowingShapeIsAProgrammingError) {
  // SIZE_MAX/2 times 3 overflows size_t, so the sample count must be checked rather than wrap to a
  // small allocation.
  EXPECT_THROW(Img<float>::zeros(SIZE_MAX / 2, 3, 1), ProgrammingError);
  EXPECT_THROW(Img<float>::for_overwrite(SIZE_MAX / 2, 3, 1), ProgrammingError);
  Img<float> img;
  EXPECT_THROW(img.reshape_for_overwrite(3, SIZE_MAX / 2, 1), ProgrammingError);
}

// Sample vectors no longer clear what they allocate: zeros must, even in
// memory that held other samples a moment before.
TEST(Img, ZerosAreZeroInReusedMemory) {
  // Sizes from 64 bytes to 48 MiB, each three times, so memory freed by the scope below can come
  // back to zeros.
  for (std::size_t n : {std::size_t{64}, std::size_t{1} << 20, std::size_t{48} << 20}) {
    for (int round = 0; round < 3; ++round) {
      {
        Img<std::uint8_t> dirty = Img<std::uint8_t>::for_overwrite(n, 1, 1);
        // for_overwrite leaves samples unset, and this non-zero byte marks the block before it is
        // freed at the end of the scope.
        std::fill(dirty.data.begin(), dirty.data.end(), std::uint8_t{0xA5});
      }
      const auto clean = Img<std::uint8_t>::zeros(n, 1, 1);
      ASSERT_EQ(std::count(clean.data.begin(), clean.data.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(n)) << n;
    }
  }
}

// A buffer reused from frame to frame takes every new shape, and keeps its
// storage for shapes that fit it.
TEST(Img, ReshapeForOverwriteKeepsStorageThatFits) {
  Img<float> img = Img<float>::for_overwrite(30, 40, 3);
  const float* storage = img.data.data();
  struct Case {
    std::size_t rows, cols, channels;
    bool same_storage;
  };
  // 30x40x3 holds 3600 floats. 900, 3600, 1 and 0 samples fit it, while 31x40x3 needs 3720 and
  // must move. The larger case comes last, so every earlier case still compares against the first
  // buffer.
  for (const Case& c : {Case{15, 20, 3, true}, Case{30, 40, 3, true}, Case{1, 1, 1, true}, Case{0, 7, 3, true},
                        Case{31, 40, 3, false}}) {
    img.reshape_for_overwrite(c.rows, c.cols, c.channels);
    EXPECT_EQ(img.rows, c.rows);
    EXPECT_EQ(img.cols, c.cols);
    EXPECT_EQ(img.channels, c.channels);
    EXPECT_EQ(img.size(), c.rows * c.cols * c.channels);
    EXPECT_EQ(img.data.data() == storage, c.same_storage) << c.rows << "x" << c.cols << "x" << c.channels;
  }
}

TEST(Hooks, StageNames) {
  const char* names[] = {"loading", "culling", "aligning", "stacking", "slabbing", "complete"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hooks::stage_name(static_cast<Stage>(i)), names[i]);
  }
}

TEST(Hooks, AbsentHooksDoNothing) {
  // A default Hooks has no callbacks, so report does nothing and should_stop answers false.
  Hooks h;
  h.report(0.5, Stage::Stacking, "x");
  EXPECT_FALSE(h.should_stop());
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error::interrupted().text(), "Interrupted");
  EXPECT_TRUE(Error::interrupted().is_interrupted());
  Error load(LoadError{"could not read image 'a.jpg': bad"});
  EXPECT_EQ(load.kind(), Error::Kind::Load);
  EXPECT_EQ(load.text(), "could not read image 'a.jpg': bad");
  EXPECT_EQ(Error::message("Slab SIZE must be at least 2.").kind(), Error::Kind::Message);
}

TEST(Result, ValueOrError) {
  Result<int> ok(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad(Error::message("no"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no");
  Result<void> fine;
  EXPECT_TRUE(fine);
  Result<void, LoadError> failed(LoadError{"x"});
  EXPECT_EQ(failed.error().text(), "x");
}

TEST(Fixed, RendersLikeTheReports) {
  struct Case {
    double v;
    int decimals;
    bool plus;
    int width;
    const char* want;
  } cases[] = {
      {0.25, 2, true, 0, "+0.25"},   {-1.5, 1, true, 0, "-1.5"},  {12.0, 1, true, 0, "+12.0"},
      {30.0, 1, false, 5, " 30.0"},  {100.0, 1, false, 5, "100.0"}, {0.61234, 4, false, 0, "0.6123"},
      {NAN, 4, false, 0, "NaN"},     {INFINITY, 2, true, 0, "+inf"}, {-INFINITY, 2, false, 0, "-inf"},
      {1e300, 2, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    // plus puts '+' before non-negative values and infinity. width pads on the left: 30.0 becomes
    // ' 30.0', while 100.0 already fills 5.
    std::string got = hooks::fixed(c.v, c.decimals, c.plus, c.width);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else {
      // Only the length is checked for 1e300, because its exact digits come from the nearest
      // double, not from the decimal written.
      EXPECT_EQ(got.size(), 304u);  // 301 integer digits, point, two decimals
    }
  }
}
