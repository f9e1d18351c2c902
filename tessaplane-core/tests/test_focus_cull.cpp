#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cv.hpp"
#include "focus.hpp"
#include "reference_filters.hpp"

using namespace tessaplane_core;
using focus::keep_flags;
using test_support::Edge;
using test_support::Plane;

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

// A 64 x 64 gray frame (as RGB) whose every 8 x 8 tile holds each of the 64
// values 100 .. 163 once, in an order of its own. The contrast equalisation
// then clips nothing and every tile has the same table: the value of rank k
// becomes round((k + 1) x 255 / 64), spreading 100 .. 163 over 4 .. 255.
Img<std::uint8_t> tiled_frame(std::uint32_t seed) {
  Img<std::uint8_t> rgb = Img<std::uint8_t>::zeros(64, 64, 3);
  for (std::size_t r = 0; r < 64; ++r) {
    for (std::size_t c = 0; c < 64; ++c) {
      const std::uint32_t tile = static_cast<std::uint32_t>((r / 8) * 8 + c / 8);
      const std::uint32_t odd = 2 * ((tile * 7 + seed) % 32) + 1;  // a bijection of 0..63 per tile
      const std::uint32_t rank = (odd * static_cast<std::uint32_t>((r % 8) * 8 + c % 8) + tile * 5 + seed) % 64;
      for (std::size_t k = 0; k < 3; ++k) rgb.at(r, c, k) = static_cast<std::uint8_t>(100 + rank);
    }
  }
  return rgb;
}

// The gradient-energy map of a tiled frame, in double precision: equalised
// by the table above, scaled to 0..1, 5-tap Sobel derivatives with the
// non-repeating mirror, squared and summed.
Plane tenengrad_ref(const Img<std::uint8_t>& rgb) {
  Plane g = Plane::zeros(rgb.rows, rgb.cols);
  for (std::size_t r = 0; r < rgb.rows; ++r)
    for (std::size_t c = 0; c < rgb.cols; ++c)
      g.at(r, c) = std::nearbyint((rgb.at(r, c, 0) - 100 + 1) * 255.0 / 64.0) / 255.0;
  const double smooth[5] = {1, 4, 6, 4, 1}, derive[5] = {-1, -2, 0, 2, 1};
  const Plane gx = test_support::sep_correlate(g, derive, smooth, Edge::NoRepeat);
  const Plane gy = test_support::sep_correlate(g, smooth, derive, Edge::NoRepeat);
  Plane map = gx;
  for (std::size_t i = 0; i < map.v.size(); ++i) map.v[i] = gx.v[i] * gx.v[i] + gy.v[i] * gy.v[i];
  return map;
}

// The score of a map in double precision: the map over its maximum, its
// 31 x 31 Gaussian blur (sigma 5), and over the samples above 0.01 the mean
// squared difference of the two relative to the mean squared blur.
double score_ref(const Plane& map) {
  double mx = 0;
  for (double x : map.v) mx = std::max(mx, x);
  Plane n = map;
  for (double& x : n.v) x /= mx;
  std::vector<double> k(31);
  double sum = 0;
  for (std::size_t i = 0; i < 31; ++i) sum += k[i] = std::exp(-std::pow(static_cast<double>(i) - 15.0, 2) / 50.0);
  for (double& x : k) x /= sum;
  const Plane g = test_support::sep_correlate(n, k, k, Edge::NoRepeat);
  double sd = 0, sg = 0;
  for (std::size_t i = 0; i < n.v.size(); ++i) {
    // No sample sits so close to the cut that rounding could move it across.
    EXPECT_GT(std::abs(n.v[i] - 0.01), 1e-5) << i;
    if (n.v[i] <= 0.01) continue;
    sd += (n.v[i] - g.v[i]) * (n.v[i] - g.v[i]);
    sg += g.v[i] * g.v[i];
  }
  return sd / sg;
}

std::string four_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

}  // namespace

// Exact focus scores: the gradient-energy map of an equalised frame and the
// score made from it, checked against the same measure worked out in double
// precision, and the four-decimal score of each "Scored" report.
TEST(FocusScore, MapAndScoreMatchADoublePrecisionReference) {
  const Img<std::uint8_t> frames[2] = {tiled_frame(3), tiled_frame(11)};
  double want[2];
  for (int f = 0; f < 2; ++f) {
    const Plane ref = tenengrad_ref(frames[f]);
    auto map = focus::tenengrad_score_map(Source::array(ImageBuf(frames[f])), 64, 64, 5, 1024);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->rows, 64u);
    ASSERT_EQ(map->cols, 64u);
    ASSERT_EQ(map->channels, 1u);
    double scale = 0, err = 0;
    for (double x : ref.v) scale = std::max(scale, x);
    for (std::size_t i = 0; i < ref.v.size(); ++i) err = std::max(err, std::abs(map->data[i] - ref.v[i]));
    EXPECT_LT(err / scale, 1e-6) << "map of frame " << f;

    want[f] = score_ref(ref);
    EXPECT_NEAR(focus::score_map_to_scalar(*map), want[f], 1e-5 * want[f]) << "score of frame " << f;
  }
  ASSERT_GT(std::abs(want[0] - want[1]), 1e-3);  // the two frames are told apart

  std::vector<Source> sources = {Source::array(ImageBuf(frames[0])), Source::array(ImageBuf(frames[1]))};
  Recorder rec;
  auto result = focus::cull_unfocused(sources, 64, 64, rec.hooks(), 0.0);
  ASSERT_TRUE(result);
  ASSERT_EQ(rec.reports.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const double score = result->entries[i].score;
    EXPECT_NEAR(score, want[i], 1e-5 * want[i]) << i;
    EXPECT_EQ(rec.reports[i].second, "Scored image_" + std::to_string(i) + "  (" + four_decimals(score) + ")");
  }
}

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
