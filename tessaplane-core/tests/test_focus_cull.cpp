#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cv.hpp"
#include "focus.hpp"

using namespace tessaplane_core;
using focus::keep_flags;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A textured RGB frame, blurred by `blur` (a Gaussian kernel size, 1 = sharp).
Source textured(std::size_t w, std::size_t h, std::size_t blur, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Img<float> g = Img<float>::zeros(h, w, 1);
  for (auto& v : g.data) v = static_cast<float>(rng() % 256);
  g = tessaplane_core::cv::gaussian_blur(g, 3, 0.0);
  if (blur > 1) g = tessaplane_core::cv::gaussian_blur(g, blur, 0.0);
  Img<std::uint8_t> rgb = Img<std::uint8_t>::zeros(h, w, 3);
  for (std::size_t i = 0; i < g.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) rgb.data[i * 3 + k] = static_cast<std::uint8_t>(g.data[i]);
  }
  return Source::array(ImageBuf(std::move(rgb)));
}

struct Recorder {
  std::vector<std::pair<double, std::string>> reports;
  int stop_after = -1;  // answer true at this poll (0-based); -1 never
  int polls = 0;

  Hooks hooks() {
    Hooks h;
    h.progress = [this](double f, Stage s, std::string_view m) {
      EXPECT_EQ(s, Stage::Culling);
      reports.emplace_back(f, std::string(m));
    };
    h.stop = [this] { return polls++ == stop_after; };
    return h;
  }
};

}  // namespace

TEST(KeepFlags, Table) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    double threshold;
    std::vector<bool> want;
  } cases[] = {
      {"above every score keeps the two best", {0.1, 0.5, 0.3, 0.4, 0.2}, 0.9, {false, true, false, true, false}},
      {"one passes, the best other joins it", {0.1, 0.9, 0.3, 0.2}, 0.8, {false, true, true, false}},
      {"a tie at the top keeps both", {0.2, 0.5, 0.5}, 0.9, {false, true, true}},
      {"the earlier of tied runners-up", {0.9, 0.3, 0.3}, 0.95, {true, true, false}},
      {"all zero keeps all", {0.0, 0.0, 0.0}, 0.5, {true, true, true}},
      {"threshold zero keeps non-NaN", {0.0, 0.2, kNaN, 0.1}, 0.0, {true, true, false, true}},
      {"NaN ranks last among the two best", {kNaN, 0.3, kNaN, 0.5}, 1.0, {false, true, false, true}},
      {"NaN threshold keeps the two best", {0.1, 0.3, 0.2}, kNaN, {false, true, true}},
      {"only NaN scores keep the first two", {kNaN, kNaN, kNaN}, 0.1, {true, true, false}},
      {"one frame", {0.4}, 0.9, {true}},
      {"no frame", {}, 0.9, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_flags(c.scores, c.threshold), c.want) << c.name;
  }
}

TEST(TenengradMap, ReducesToTheLongSideCap) {
  auto big = textured(4000, 3000, 1);
  auto map = focus::tenengrad_score_map(big, 4000, 3000, 5, 1024);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->cols, 1024u);
  EXPECT_EQ(map->rows, 768u);
  auto small = textured(100, 80, 1);
  auto kept = focus::tenengrad_score_map(small, 1000, 800, 5, 1024);  // stretched to the working size
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cols, 1000u);
  EXPECT_EQ(kept->rows, 800u);
}

TEST(ScoreMap, SharpScoresAboveBlurredAndBlankIsZero) {
  auto sharp = focus::tenengrad_score_map(textured(320, 240, 1), 320, 240, 5, 1024);
  auto soft = focus::tenengrad_score_map(textured(320, 240, 21), 320, 240, 5, 1024);
  ASSERT_TRUE(sharp && soft);
  EXPECT_GT(focus::score_map_to_scalar(*sharp), focus::score_map_to_scalar(*soft));
  EXPECT_EQ(focus::score_map_to_scalar(Img<float>::zeros(50, 60, 1)), 0.0);
}

TEST(CullUnfocused, ReportsEveryFrameAndDropsTheSoftOnes) {
  std::vector<Source> frames = {textured(200, 150, 31, 1), textured(200, 150, 1, 2),
                                textured(200, 150, 1, 3), textured(200, 150, 31, 4)};
  Recorder rec;
  auto result = focus::cull_unfocused(frames, 200, 150, rec.hooks(), 0.0);
  ASSERT_TRUE(result);
  ASSERT_EQ(rec.reports.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(rec.reports[i].first, (i + 1) / 4.0);
    EXPECT_EQ(rec.reports[i].second.rfind("Scored image_" + std::to_string(i) + "  (", 0), 0u)
        << rec.reports[i].second;
  }
  EXPECT_EQ(result->rejected, 0u);  // threshold 0 keeps every scored frame

  // A threshold between the soft and the sharp scores keeps the sharp two.
  const double cut = (result->entries[0].score + result->entries[1].score) / 2;
  auto culled = focus::cull_unfocused(frames, 200, 150, Hooks{}, cut);
  ASSERT_TRUE(culled);
  EXPECT_EQ(culled->kept_indices(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(culled->rejected, 2u);
  EXPECT_EQ(culled->threshold, cut);
  EXPECT_EQ(culled->entries[3].label, "image_3");
}

TEST(CullUnfocused, StopAtTheFirstPollAfterOneReport) {
  std::vector<Source> frames = {textured(64, 48, 1), textured(64, 48, 1), textured(64, 48, 1)};
  Recorder rec;
  rec.stop_after = 0;
  auto result = focus::cull_unfocused(frames, 64, 48, rec.hooks(), 0.5);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_interrupted());
  EXPECT_EQ(rec.reports.size(), 1u);
}

TEST(CullUnfocused, FewerThanTwoFramesFail) {
  const std::string text =
      "Fewer than 2 images survived culling. Lower the cull threshold or disable culling.";
  Recorder one;
  std::vector<Source> single = {textured(64, 48, 1)};
  auto r1 = focus::cull_unfocused(single, 64, 48, one.hooks(), 0.5);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), text);
  EXPECT_EQ(one.reports.size(), 1u);
  EXPECT_DOUBLE_EQ(one.reports[0].first, 1.0);

  Recorder none;
  auto r0 = focus::cull_unfocused({}, 64, 48, none.hooks(), 0.5);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().text(), text);
  EXPECT_TRUE(none.reports.empty());
}

TEST(CullUnfocused, UnreadableFrameEndsWithItsLoadError) {
  std::vector<Source> frames = {textured(64, 48, 1), Source::path("/nonexistent/missing.png"),
                                textured(64, 48, 1)};
  Recorder rec;
  auto r = focus::cull_unfocused(frames, 64, 48, rec.hooks(), 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Load);
  EXPECT_EQ(r.error().text().rfind("could not read image '/nonexistent/missing.png': ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(rec.reports.size(), 1u);  // the frame before it was scored
}
