#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "align.hpp"
#include "cv.hpp"
#include "ecc.hpp"
#include "focus.hpp"
#include "pool.hpp"
#include "pool_blocker.hpp"
#include "progress_recorder.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::align;
using namespace tessaplane_core::synthetic;
namespace tcv = tessaplane_core::cv;

namespace {

using test_support::PoolBlocker;
using test_support::Recorder;
using test_support::Report;
using U8 = Img<std::uint8_t>;

constexpr std::size_t kMargin = 64;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Frames cut from one scene at the given poses, with the maps that made them.
struct Stack {
  std::vector<Source> sources;
  std::vector<Map> to_texture;
  std::vector<U8> gray;
  std::size_t width, height;

  // The true warp from frame i's pixels to frame j's.
  Map truth(std::size_t i, std::size_t j) const {
    return to_texture[i].then(to_texture[j].inverse());
  }
};

Stack make_stack(std::size_t width, std::size_t height, const std::vector<Pose>& poses,
                 std::uint64_t seed = 17) {
  const Scene sc = scene(width, height, kMargin, 1.5, seed);
  Stack s{{}, {}, {}, width, height};
  for (const Pose& p : poses) {
    s.to_texture.push_back(frame_to_texture(p, width, height, kMargin));
    s.gray.push_back(render(sc, s.to_texture.back(), width, height));
    s.sources.push_back(Source::array(to_rgb(s.gray.back())));
  }
  return s;
}

Source flat_source(std::size_t width, std::size_t height, std::uint8_t value) {
  U8 g = U8::zeros(height, width, 1);
  for (auto& v : g.data) v = value;
  return Source::array(to_rgb(g));
}

bool same_bits(const Affine& x, const Affine& y) {
  return std::memcmp(&x, &y, sizeof(Affine)) == 0;
}

AlignOptions options(bool global, float min_shift = 0.0f) {
  AlignOptions o;
  o.global_align = global;
  o.min_shift = min_shift;
  return o;
}

// A pair registered at half its working size, of which only the lighter of
// the two pre-filters sees all. On the right, a faint texture moves by
// (40, -24) px. On the left, a strong texture is seen through isolated 2 x 2
// blocks of the mask: the 3 x 3 mask smoothing leaves 9/16 on a block pixel,
// over one half, and keeps it; the 5 x 5 one leaves 25/64 and drops it. The
// first attempt is ruled by the left part, the second never sees it.
// The full-size gray copies that phase correlation reads move by (42, -22):
// the seed is 2 px off, and the solver has some way to go from it.
enum class LeftPart {
  Inverted,  // b's left part is a's inverted: anticorrelated
  Scaled,    // b's left part is a's stretched by 4 % across
};

struct SplitPair {
  static constexpr std::size_t kWidth = 240, kHeight = 160;
  U8 a_gray, b_gray;
  focus::Prepared a, b;
  Map truth;  // b's full-size pixels -> a's, as the right part moves
};

SplitPair split_pair(LeftPart left) {
  constexpr std::size_t W = SplitPair::kWidth, H = SplitPair::kHeight;
  constexpr std::size_t w = W / 2, h = H / 2, split = 60, gap = 3;
  constexpr double dx = 40.0, dy = -24.0, seed_error = 2.0;
  const Scene faint = scene(W, H, kMargin, 3.0, 23);
  auto full = [&](double x, double y) {
    return render_f32(faint, frame_to_texture({0, 0, 0, 0, x, y}, W, H, kMargin), W, H);
  };
  const Img<float> full_a = full(0, 0);
  const Img<float> full_b = full(dx, dy);
  SplitPair p{round_u8(full_a), round_u8(full(dx + seed_error, dy + seed_error)), {}, {},
              Map{1, 0, dx, 0, 1, dy}};

  constexpr std::size_t m = 32;
  const Scene strong = scene(w, h, m, 3.0, 9);
  Pose moved{0, 0, 0, 0, dx / 2, dy / 2};
  if (left == LeftPart::Scaled) {
    // About the middle of the right part (in b), so that one warp explains
    // the left part whole and the right part nearly.
    constexpr double stretch = 0.04, fixed = (split + gap + w) / 2.0 - dx / 2;
    moved.scale_x = stretch;
    moved.shift_x += stretch * ((w - 1) / 2.0 - fixed);
  }
  const Img<float> left_a = render_f32(strong, frame_to_texture({}, w, h, m), w, h);
  const Img<float> left_b = render_f32(strong, frame_to_texture(moved, w, h, m), w, h);

  Img<float> a = tcv::resize_area(full_a, w, h);
  Img<float> b = tcv::resize_area(full_b, w, h);
  U8 mask = U8::zeros(h, w, 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      a.data[i] = x < split ? left_a.data[i] : 128.0f + (a.data[i] - 128.0f) * 0.25f;
      if (x + dx / 2 < split) {
        b.data[i] = left == LeftPart::Inverted ? 256.0f - left_b.data[i] : left_b.data[i];
      } else {
        b.data[i] = 128.0f + (b.data[i] - 128.0f) * 0.25f;
      }
      // Blocks clear of the frame's edge, where reflection would join them.
      if (x + gap < split) {
        mask.data[i] = (x + 4) % 6 < 2 && (y + 4) % 6 < 2 ? 255 : 0;
      } else if (x >= split + gap) {
        mask.data[i] = 255;
      }
    }
  }
  p.a = focus::Prepared{std::move(a), mask, 0.5};
  p.b = focus::Prepared{std::move(b), mask, 0.5};
  return p;
}

}  // namespace

TEST(AlignAccuracy, RecoversKnownWarpsInBothModes) {
  // Translations up to 40 px, rotations up to 0.5 degrees, scales up to 0.8 %
  // and small shears, at the working size; the warps must map every frame
  // corner to within 0.1 px of the truth. The pure x-scale fails when the
  // solver's roles are swapped, the pure shear when b and c trade updates.
  struct Case {
    const char* name;
    std::size_t width, height, reference;
    std::vector<Pose> poses;
  };
  const std::vector<Case> cases = {
      {"large translations", 320, 240, 1,
       {{0, 0, 0, 0, -37.5, 12.25}, {}, {0, 0, 0, 0, 21.3, -39.6}}},
      {"rotations", 320, 240, 1, {{0.5, 0, 0, 0, 3.2, -1.7}, {}, {-0.45, 0, 0, 0, -8.4, 5.9}}},
      {"pure x-scale", 320, 240, 1, {{0, 0.008, 0, 0, 0, 0}, {}, {0, -0.006, 0, 0, 0, 0}}},
      {"pure shear", 320, 240, 1, {{0, 0, 0, 0.006, 0, 0}, {}, {0, 0, 0, -0.005, 0, 0}}},
      {"everything at once", 320, 240, 1,
       {{0.3, 0.005, -0.004, 0.003, 30.2, -22.7}, {}, {-0.4, -0.007, 0.006, -0.004, -25.1, 33.3}}},
      // Chained backwards over three links; frame 0 is reached through a
      // rotated frame, which a wrong composition order would misplace by
      // almost half a pixel.
      {"reference last", 288, 224, 3,
       {{0, 0, 0, 0, 36, -28}, {0.5, 0, 0, 0, 0, 0}, {0.2, 0.003, 0, 0.002, -5, 3}, {}}},
      {"reduced working size", 1100, 200, 0, {{}, {-0.25, 0.004, 0.004, 0, 17.4, -9.2}}},
  };
  for (const auto& c : cases) {
    const Stack s = make_stack(c.width, c.height, c.poses);
    for (bool global : {false, true}) {
      auto r = align_images(s.sources, c.width, c.height, c.reference, options(global), Hooks{});
      ASSERT_TRUE(r.ok()) << c.name;
      ASSERT_EQ(r->size(), c.poses.size());
      EXPECT_TRUE((*r)[c.reference].is_identity()) << c.name;
      for (std::size_t i = 0; i < c.poses.size(); ++i) {
        if (i == c.reference) continue;
        EXPECT_LT(corner_error(Map::from((*r)[i]), s.truth(i, c.reference), c.width, c.height), 0.1)
            << c.name << (global ? ", global" : ", chained") << ", frame " << i;
      }
    }
  }
}

TEST(AlignAccuracy, LongChainedStackDoesNotDrift) {
  // A focus stack: every frame focused at another depth (a sharp band moving
  // down the frames), focus breathing of 0.05 % per frame about the centre,
  // random shake and small rotations. Chained, each link's error adds to
  // every frame beyond it, so a bias that every link shares shows as drift:
  // the mean link error, in each direction from the reference, must stay
  // small, and so must the error at the ends of the chain.
  constexpr std::size_t n = 24, w = 640, h = 400, reference = n / 2;
  constexpr double margin = 48;
  const Scene sc = layered_scene(w, h, static_cast<std::size_t>(margin), 1.0, 1);
  Rng rng(38);
  std::vector<Map> to_texture;
  for (std::size_t i = 0; i < n; ++i) {
    const double breathing =
        std::pow(1.0005, static_cast<double>(i) - static_cast<double>(reference)) - 1.0;
    const double degrees = 0.15 * (2.0 * rng.uniform() - 1.0);
    const double dx = 3.0 * (2.0 * rng.uniform() - 1.0);
    const double dy = 3.0 * (2.0 * rng.uniform() - 1.0);
    to_texture.push_back(
        frame_to_texture({degrees, breathing, breathing, 0.0, dx, dy}, w, h, margin));
  }
  std::vector<Source> sources;
  for (ImageBuf& frame : pool::parallel_map<ImageBuf>(n, [&](std::size_t i) {
         // Blurred by about 0.4 px a tenth of the depth away, by at most 1.9 px.
         const Focus focus{(static_cast<double>(i) + 0.5) / n, 3.75, 1.9};
         return to_rgb(render_focused(sc, to_texture[i], w, h, margin, focus, 1.0, 100 + i));
       })) {
    sources.push_back(Source::array(std::move(frame)));
  }
  auto truth = [&](std::size_t i, std::size_t j) {
    return to_texture[i].then(to_texture[j].inverse());
  };

  auto r = align_images(sources, w, h, reference, options(false), Hooks{});
  ASSERT_TRUE(r.ok());
  // Per direction, the link errors (estimated minus true position) at each
  // frame corner, averaged over the links.
  const double xs[2] = {0.0, w - 1.0}, ys[2] = {0.0, h - 1.0};
  double mean_error[2][4][2] = {};
  const double links[2] = {static_cast<double>(reference), static_cast<double>(n - 1 - reference)};
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == reference) continue;
    const Map warp = Map::from((*r)[i]);
    worst = std::max(worst, corner_error(warp, truth(i, reference), w, h));
    const bool forward = i > reference;
    const std::size_t j = forward ? i - 1 : i + 1;
    const Map link = warp.then(Map::from((*r)[j]).inverse());
    const Map want = truth(i, j);
    for (std::size_t k = 0; k < 4; ++k) {
      double gx, gy, tx, ty;
      link.apply(xs[k / 2], ys[k % 2], gx, gy);
      want.apply(xs[k / 2], ys[k % 2], tx, ty);
      mean_error[forward][k][0] += (gx - tx) / links[forward];
      mean_error[forward][k][1] += (gy - ty) / links[forward];
    }
  }
  for (std::size_t d = 0; d < 2; ++d) {
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_LT(std::hypot(mean_error[d][k][0], mean_error[d][k][1]), 0.009)
          << (d ? "forward" : "backward") << ", corner " << k;
    }
  }
  EXPECT_LT(worst, 0.1);
}

TEST(AlignDriver, ProgressOrderAndFractions) {
  // Shifts of about a pixel with min_shift 5: every registered frame is
  // negligible and stored as the identity, though the warps found are not.
  const Stack s = make_stack(160, 120,
                             {{0, 0, 0, 0, 1.2, 0},
                              {0, 0, 0, 0, 0, -0.8},
                              {},
                              {0, 0, 0, 0, 0.5, 0.5},
                              {0, 0, 0, 0, -1, 0}});
  struct Case {
    bool global;
    std::vector<std::string> labels;
  } cases[] = {
      {false, {"Image 4", "Image 5", "Image 2", "Image 1"}},
      {true, {"Image 1", "Image 2", "Image 4", "Image 5"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = align_images(s.sources, 160, 120, 2, options(c.global, 5.0f), rec.hooks());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(rec.reports.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(rec.reports[k].message, c.labels[k] + ": transform negligible \u2014 skipped");
      EXPECT_DOUBLE_EQ(rec.reports[k].fraction, 0.25 * static_cast<double>(k + 1));
      EXPECT_EQ(rec.reports[k].stage, Stage::Aligning);
    }
    for (const Affine& w : *r) EXPECT_TRUE(w.is_identity());
  }
}

TEST(AlignDriver, OneSourceGivesTheIdentityWithoutReports) {
  const Stack s = make_stack(64, 48, {Pose{}});
  Recorder rec;
  auto r = align_images(s.sources, 64, 48, 0, options(false), rec.hooks());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].is_identity());
  EXPECT_TRUE(rec.reports.empty());
}

TEST(AlignDriver, RegisteredFramesReportRotationAndShift) {
  const Stack s = make_stack(160, 120, {{}, {0, 0, 0, 0, -12, 7}});
  Recorder rec;
  auto r = align_images(s.sources, 160, 120, 0, options(true, 5.0f), rec.hooks());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].message, rotation_message("Image 2", (*r)[1]));
  EXPECT_EQ(rec.reports[0].message.rfind("Image 2: rotation ", 0), 0u);
  EXPECT_NE(rec.reports[0].message.find("\u00B0  shift (+7.0, -12.0) px"), std::string::npos)
      << rec.reports[0].message;
}

TEST(AlignDriver, FailedRegistrationFallsBackPerMode) {
  // A flat frame has no structure: both attempts fail with NaN.
  const Stack s = make_stack(128, 96, {{}, {0, 0, 0, 0, 6, -4}, {}, {}});
  std::vector<Source> sources = {s.sources[0], s.sources[1], flat_source(128, 96, 100),
                                 s.sources[3]};

  Recorder global;
  auto g = align_images(sources, 128, 96, 0, options(true), global.hooks());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(global.messages()[1], "Image 3: ECC did not converge \u2014 using identity");
  EXPECT_TRUE((*g)[2].is_identity());

  Recorder chained;
  auto c = align_images(sources, 128, 96, 0, options(false), chained.hooks());
  ASSERT_TRUE(c.ok());
  const auto m = chained.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], rotation_message("Image 2", (*c)[1]));
  // Frame 3 keeps the running transform; frame 4, registered onto the flat
  // frame, fails too and keeps the same one.
  EXPECT_EQ(m[1], "Image 3: ECC did not converge \u2014 using previous transform");
  EXPECT_EQ(m[2], "Image 4: ECC did not converge \u2014 using previous transform");
  EXPECT_TRUE(same_bits((*c)[2], (*c)[1]));
  EXPECT_TRUE(same_bits((*c)[3], (*c)[1]));
  EXPECT_FALSE((*c)[1].is_identity());
}

TEST(AlignDriver, AFailedLinkCountsAsTheIdentityForTheFramesBeyond) {
  // Frame 2 is scaled by 4 % against frame 1, which the acceptance test
  // rejects; frame 3 is frame 2 moved, which registers onto frame 2. Frame
  // 3's warp is then frame 1's running transform after frame 3's own link.
  const Pose scaled{0, 0.04, 0.04, 0, 2, 1};
  Pose moved = scaled;
  moved.shift_x += 5.5;
  moved.shift_y -= 3.0;
  const Stack s = make_stack(240, 180, {{}, {0, 0, 0, 0, -8, 4}, scaled, moved});
  Recorder rec;
  auto r = align_images(s.sources, 240, 180, 0, options(false), rec.hooks());
  ASSERT_TRUE(r.ok());
  const auto m = rec.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], "Image 3: ECC did not converge \u2014 using previous transform");
  EXPECT_TRUE(same_bits((*r)[2], (*r)[1]));
  const Map want = s.truth(3, 2).then(s.truth(1, 0));
  EXPECT_LT(corner_error(Map::from((*r)[3]), want, 240, 180), 0.1);
  EXPECT_EQ(m[2], rotation_message("Image 4", (*r)[3]));
}

TEST(AlignDriver, ANegligibleLinkLeavesTheRunningTransformAsComputed) {
  // Chained from the middle frame, every link moves about 2 px, under
  // min_shift 3: the frames next to the reference are negligible and stored
  // as the identity, yet the running transform keeps their 2 px, so the outer
  // frames, 4 px from the reference, get their whole way back.
  const Stack s = make_stack(160, 120,
                             {{0, 0, 0, 0, -4.2, 0.6},
                              {0, 0, 0, 0, -2.1, 0.3},
                              {},
                              {0, 0, 0, 0, 2.0, -0.4},
                              {0, 0, 0, 0, 4.1, -0.7}});
  Recorder rec;
  auto r = align_images(s.sources, 160, 120, 2, options(false, 3.0f), rec.hooks());
  ASSERT_TRUE(r.ok());
  const auto m = rec.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "Image 4: transform negligible \u2014 skipped");
  EXPECT_EQ(m[1], rotation_message("Image 5", (*r)[4]));
  EXPECT_EQ(m[2], "Image 2: transform negligible \u2014 skipped");
  EXPECT_EQ(m[3], rotation_message("Image 1", (*r)[0]));
  EXPECT_TRUE((*r)[3].is_identity());
  EXPECT_TRUE((*r)[1].is_identity());
  for (std::size_t i : {0u, 4u}) {
    EXPECT_LT(corner_error(Map::from((*r)[i]), s.truth(i, 2), 160, 120), 0.1) << i;
  }
}

TEST(AlignDriver, NoRotationConstraint) {
  const Stack s = make_stack(160, 120, {{}, {0.3, 0, 0, 0, 9, -5}, {-0.3, 0, 0, 0, -7, 6}});
  AlignOptions o = options(false);
  o.constraints.no_rotation = true;
  auto chained = align_images(s.sources, 160, 120, 0, o, Hooks{});
  ASSERT_TRUE(chained.ok());
  for (const Affine& w : *chained) {
    EXPECT_EQ(w.a, 1.0f);
    EXPECT_EQ(w.b, 0.0f);
    EXPECT_EQ(w.c, 0.0f);
    EXPECT_EQ(w.d, 1.0f);
  }
  EXPECT_GT(std::abs((*chained)[1].tx), 5.0f);

  // Globally each frame keeps its own constrained pairwise warp.
  o.global_align = true;
  auto global = align_images(s.sources, 160, 120, 0, o, Hooks{});
  ASSERT_TRUE(global.ok());
  const focus::Prepared ref = focus::prepare_for_ecc(s.gray[0], 160);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto [w, ok] = run_ecc(s.gray[0], s.gray[i], ref, focus::prepare_for_ecc(s.gray[i], 160));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(same_bits((*global)[i], constrain_warp(w, o.constraints))) << i;
  }
}

TEST(AlignDriver, StopAfterTheFirstReport) {
  const Stack s = make_stack(96, 72, std::vector<Pose>(4, Pose{}));
  for (bool global : {false, true}) {
    Recorder rec;
    auto r = align_images(s.sources, 96, 72, 1, options(global), rec.stopping_after("Image "));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(rec.reports.size(), 1u);
    EXPECT_TRUE(rec.polled_after(0));
  }
}

TEST(AlignDriver, LoadErrors) {
  const Stack s = make_stack(64, 48, {{}, {}, {}, {}});
  const Source missing1 = Source::path("/nonexistent/tessaplane/one.png");
  const Source missing3 = Source::path("/nonexistent/tessaplane/three.png");

  // The reference fails before any other work.
  {
    Recorder rec;
    std::vector<Source> src = {s.sources[0], missing1, s.sources[2]};
    auto r = align_images(src, 64, 48, 1, options(false), rec.hooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Load);
    EXPECT_NE(r.error().text().find("one.png"), std::string::npos) << r.error().text();
    EXPECT_TRUE(rec.reports.empty());
  }
  // Of two failing frames, the lower index wins.
  {
    Recorder rec;
    std::vector<Source> src = {s.sources[0], missing1, s.sources[2], missing3};
    auto r = align_images(src, 64, 48, 0, options(false), rec.hooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Load);
    EXPECT_EQ(r.error().text().rfind("could not read image '", 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("one.png"), std::string::npos) << r.error().text();
    EXPECT_TRUE(rec.reports.empty());
  }
}

TEST(AlignDriver, VeryElongatedFramesDoNotFail) {
  // 3000 x 3 reduces to 1024 x 1 for ECC (0.77 rounds to 1, not 0).
  std::vector<Source> src;
  for (std::uint8_t k = 0; k < 2; ++k) {
    U8 g = U8::zeros(3, 3000, 1);
    for (std::size_t i = 0; i < g.data.size(); ++i) {
      g.data[i] = static_cast<std::uint8_t>((i * 7 + k) % 200);
    }
    src.push_back(Source::array(to_rgb(g)));
  }
  auto r = align_images(src, 3000, 3, 0, options(false), Hooks{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
}

// The pairs are registered on the pool, several at once, while the calling
// thread reports them in order: warps and reports must be those of
// registering one pair after the other. A flat frame fails both its links
// (chained) and its own registration (global), a frame half a pixel from the
// reference is negligible, and the frames are registered at a reduced size.
TEST(AlignDriver, PairsRegisteredAtOnceGiveTheOneByOneResult) {
  constexpr std::size_t w = 1100, h = 200, reference = 2, flat = 4;
  const std::vector<Pose> poses = {{0.2, 0, 0, 0, -9, 4},  {0, 0, 0, 0, 0.4, -0.3},
                                   {},                     {0, 0, 0, 0, 5, -3},
                                   {},                     {-0.2, 0, 0, 0, 7, 6},
                                   {0, 0, 0, 0, -4, -8}};
  Stack s = make_stack(w, h, poses);
  s.sources[flat] = flat_source(w, h, 100);
  s.gray[flat] = U8::zeros(h, w, 1);
  for (auto& v : s.gray[flat].data) v = 100;
  const float min_shift = 1.5f;

  std::vector<focus::Prepared> prepared;
  for (const U8& g : s.gray) prepared.push_back(focus::prepare_for_ecc(g, kEccCap));
  auto link = [&](std::size_t a, std::size_t b) {
    return run_ecc(s.gray[a], s.gray[b], prepared[a], prepared[b]);
  };

  for (bool global : {false, true}) {
    std::vector<Affine> want(poses.size(), Affine::identity());
    std::vector<std::string> messages;
    if (global) {
      for (std::size_t i = 0; i < poses.size(); ++i) {
        if (i == reference) continue;
        const auto [warp, ok] = link(reference, i);
        const std::string label = frame_label(i);
        if (!ok) {
          messages.push_back(not_converged_identity_message(label));
        } else if (is_negligible(warp, min_shift)) {
          messages.push_back(negligible_message(label));
        } else {
          want[i] = warp;
          messages.push_back(rotation_message(label, warp));
        }
      }
    } else {
      for (const int step : {1, -1}) {
        Affine acc = Affine::identity();
        for (std::size_t cur = reference, next = reference + step; next < poses.size();
             cur = next, next += step) {
          const auto [warp, ok] = link(cur, next);
          const std::string label = frame_label(next);
          if (!ok) {
            want[next] = acc;
            messages.push_back(not_converged_previous_message(label));
            continue;
          }
          acc = compose(acc, warp);
          if (is_negligible(acc, min_shift)) {
            messages.push_back(negligible_message(label));
          } else {
            want[next] = acc;
            messages.push_back(rotation_message(label, acc));
          }
        }
      }
    }
    // The fixture holds what it is meant to.
    ASSERT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("did not converge") != std::string::npos; }),
              global ? 1 : 2);
    ASSERT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("negligible") != std::string::npos; }),
              1);

    Recorder rec;
    auto r = align_images(s.sources, w, h, reference, options(global, min_shift), rec.hooks());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rec.messages(), messages) << (global ? "global" : "chained");
    for (std::size_t i = 0; i < poses.size(); ++i) {
      EXPECT_TRUE(same_bits((*r)[i], want[i])) << (global ? "global" : "chained") << ", frame " << i;
    }
  }
}

// A stop request ends the alignment at the poll that answers it, after the
// same reports as a run without one, however far the registration on the
// pool has gone; the poll after the last frame's report counts as well.
TEST(AlignDriver, AStopTakesEffectAtThePollThatAsksForIt) {
  const Stack s = make_stack(96, 72,
                             {{0, 0, 0, 0, 2, 1}, {0, 0, 0, 0, -1, 3}, {}, {0, 0, 0, 0, 4, -2},
                              {0, 0, 0, 0, -3, -1}, {0, 0, 0, 0, 1, 5}});
  for (bool global : {false, true}) {
    Recorder whole;
    ASSERT_TRUE(align_images(s.sources, 96, 72, 2, options(global), whole.hooks()).ok());
    ASSERT_EQ(whole.reports.size(), 5u);
    for (std::size_t stop_at : {1u, 3u, 5u}) {
      Recorder rec;
      auto r = align_images(s.sources, 96, 72, 2, options(global),
                            rec.noting_polls([stop_at](const Recorder& seen) {
                              return seen.reports.size() == stop_at;
                            }));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is_interrupted());
      EXPECT_TRUE(rec.polled_after(stop_at - 1));
      ASSERT_EQ(rec.reports.size(), stop_at);
      for (std::size_t k = 0; k < rec.reports.size(); ++k) {
        EXPECT_EQ(rec.reports[k].message, whole.reports[k].message) << stop_at << ", " << k;
        EXPECT_EQ(rec.reports[k].fraction, whole.reports[k].fraction) << stop_at << ", " << k;
      }
    }
  }
}

// The stop hook is asked while the alignment waits for the pool, not only
// after its reports: with the pool too busy to begin a single frame, a stop
// request still ends the alignment, before anything is registered. Nothing
// of it is left behind: the same call then gives what it gave before.
TEST(AlignDriver, AStopIsHeardWhileThePoolHasNotBegunAFrame) {
  const Stack s = make_stack(96, 72,
                             {{0, 0, 0, 0, 2, 1}, {0, 0, 0, 0, -1, 3}, {}, {0, 0, 0, 0, 4, -2},
                              {0, 0, 0, 0, -3, -1}});
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    auto before = align_images(s.sources, 96, 72, 2, options(global), Hooks{});
    ASSERT_TRUE(before.ok());

    PoolBlocker busy;
    ASSERT_TRUE(busy.holding_all());
    Recorder rec;
    bool asked_while_busy = false;
    auto r = align_images(s.sources, 96, 72, 2, options(global),
                          rec.noting_polls([&](const Recorder&) {
                            asked_while_busy = busy.holding_all();
                            busy.release();
                            return true;
                          }));
    EXPECT_TRUE(asked_while_busy) << "the stop hook was not asked while the pool was busy";
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(rec.polls_at.size(), 1u);

    auto after = align_images(s.sources, 96, 72, 2, options(global), Hooks{});
    ASSERT_TRUE(after.ok());
    for (std::size_t i = 0; i < before->size(); ++i) EXPECT_TRUE(same_bits((*after)[i], (*before)[i])) << i;
  }
}

// A stop request ends the frame preparation too: the workers begin no frame
// after it. With the pool too busy to begin any frame until the request, at
// most one frame a worker is decoded (one begun as the request came), where
// workers that went on would decode every frame of the stack before the call
// returned. The frames are files, counted as the alignment hands their
// decodes over.
TEST(AlignDriver, NoFrameIsBegunAfterAStop) {
  constexpr std::size_t w = 800, h = 600;
  char made[] = "/tmp/tessaplane-align-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::filesystem::path dir = made;
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  // Every frame is one file under many names: its content does not matter,
  // as no pair is registered.
  const std::size_t workers = pool::thread_count();
  const std::size_t n = 4 * workers;
  ASSERT_TRUE(image_source::save_image(*make_stack(w, h, {Pose{}}).sources[0].image(), dir / "0.png", 95));
  std::vector<Source> sources;
  for (std::size_t i = 0; i < n; ++i) {
    const auto path = dir / (std::to_string(i) + ".png");
    if (i > 0) std::filesystem::create_hard_link(dir / "0.png", path);
    sources.push_back(Source::path(path));
  }
  auto decoded = [&](const image_source::DecodedFiles& store) {
    return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(), [&](const Source& f) {
      return !store.wants(*f.file());
    }));
  };

  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    image_source::DecodedFiles store(sources, w, h, n * w * h * 3);
    ASSERT_EQ(decoded(store), 0u);
    AlignOptions o = options(global);
    o.hand_over = &store;
    PoolBlocker busy;
    ASSERT_TRUE(busy.holding_all());
    std::optional<std::size_t> decoded_at_stop;
    Recorder rec;
    auto r = align_images(sources, w, h, 0, o, rec.noting_polls([&](const Recorder&) {
      decoded_at_stop = decoded(store);
      busy.release();
      return true;
    }));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
    ASSERT_EQ(decoded_at_stop, 0u);
    EXPECT_LE(decoded(store), workers) << "of " << n << " frames";
  }
}

// Holds the worker that registers a pair, as a pool busy with another call's
// work would, until released. The hold ends by itself after the pool
// blocker's limit, so that a wait that never asks to stop fails its test
// instead of hanging it.
class PairHold {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    holding_ = true;
    cv_.wait_for(lock, PoolBlocker::kLimit, [this] { return released_; });
    holding_ = false;
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

// The stop hook is asked while the alignment waits for a registered pair,
// as it is while it waits for the frames: with every frame ready and the
// first pair's registration held up, a stop request ends the alignment
// before anything is reported.
TEST(AlignDriver, AStopIsHeardWhileAPairIsHeldUp) {
  const Stack s = make_stack(96, 72,
                             {{0, 0, 0, 0, 2, 1}, {0, 0, 0, 0, -1, 3}, {}, {0, 0, 0, 0, 4, -2},
                              {0, 0, 0, 0, -3, -1}});
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    PairHold first;
    AlignOptions o = options(global);
    o.before_pair = [&first](std::size_t k) {
      if (k == 0) first.hold();
    };
    Recorder rec;
    bool asked_while_held = false;
    auto r = align_images(s.sources, 96, 72, 2, o, rec.noting_polls([&](const Recorder&) {
      // Polls made while the frames are prepared do not count.
      if (!first.holding()) return false;
      asked_while_held = true;
      first.release();
      return true;
    }));
    EXPECT_TRUE(asked_while_held) << "the stop hook was not asked while the first pair was held";
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_TRUE(rec.reports.empty());
  }
}

// Every frame is loaded before any report; the reference's failure is the
// one returned even when an earlier frame fails too.
TEST(AlignDriver, TheReferencesLoadErrorComesBeforeEarlierFrames) {
  const Stack s = make_stack(64, 48, {{}, {}, {}, {}});
  const Source missing0 = Source::path("/nonexistent/tessaplane/zero.png");
  const Source missing2 = Source::path("/nonexistent/tessaplane/two.png");
  for (bool global : {false, true}) {
    Recorder rec;
    std::vector<Source> src = {missing0, s.sources[1], missing2, s.sources[3]};
    auto r = align_images(src, 64, 48, 2, options(global), rec.hooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Load);
    EXPECT_NE(r.error().text().find("two.png"), std::string::npos) << r.error().text();
    EXPECT_TRUE(rec.reports.empty());
  }
}

TEST(PairRegistration, SeedIsRescaledToTheReducedSizeInPlace) {
  const Stack s = make_stack(400, 200, {{}, {0, 0, 0, 0, 6, -4}});
  // cap 200: scale 0.5.
  const focus::Prepared a = focus::prepare_for_ecc(s.gray[0], 200);
  const focus::Prepared b = focus::prepare_for_ecc(s.gray[1], 200);
  ASSERT_EQ(a.scale, 0.5);
  Affine seed = Affine::translation(6.0f, -4.0f);
  const auto w = ecc_align(a, b, seed, kFirstAttempt);
  EXPECT_EQ(seed.tx, 3.0f);
  EXPECT_EQ(seed.ty, -2.0f);
  ASSERT_TRUE(w.has_value());
  // The result is in full working-size pixels.
  EXPECT_LT(corner_error(Map::from(*w), s.truth(1, 0), 400, 200), 0.2);

  const focus::Prepared full_a = focus::prepare_for_ecc(s.gray[0], 400);
  const focus::Prepared full_b = focus::prepare_for_ecc(s.gray[1], 400);
  Affine untouched = Affine::translation(6.0f, -4.0f);
  (void)ecc_align(full_a, full_b, untouched, kFirstAttempt);
  EXPECT_TRUE(same_bits(untouched, Affine::translation(6.0f, -4.0f)));
}

TEST(PairRegistration, ReducedSizeWarpsKeepPixelCentres) {
  // Area reduction by s puts full-size pixel x at s x + o with o not 0, so a
  // warp found at the reduced size that scales or rotates maps back with a
  // translation that is not just its own divided by s. The template is the
  // input resampled exactly as the solver resamples it (linear, no pre-filter),
  // so the reduced-size warp is found to rounding and only the way back to
  // full size is measured.
  constexpr std::size_t w = 240, h = 180;
  const U8 gray = make_stack(w, h, {{}}).gray[0];
  focus::Prepared a;
  a.image = Img<float>::zeros(h, w, 1);
  for (std::size_t i = 0; i < gray.data.size(); ++i) a.image.data[i] = gray.data[i];
  a.mask = U8::zeros(h, w, 1);
  for (auto& v : a.mask.data) v = 255;
  const struct {
    double scale;
    Affine reduced;  // template pixels -> input pixels, at the reduced size
  } cases[] = {
      {0.25, {1.012f, 0.011f, 1.6f, -0.009f, 0.99f, -2.2f}},
      {0.5, {0.988f, -0.008f, -0.7f, 0.012f, 1.01f, 1.3f}},
  };
  for (const auto& c : cases) {
    a.scale = c.scale;
    focus::Prepared b = a;
    b.image = tcv::warp_affine(a.image, c.reduced, w, h, tcv::Interpolation::Linear,
                               tcv::Border::Constant, true);
    // Where area reduction puts a full-size pixel: reduce a ramp whose value
    // is the column, and read the full-size position of reduced pixel 0.
    const auto full_w = static_cast<std::size_t>(static_cast<double>(w) / c.scale);
    const auto full_h = static_cast<std::size_t>(static_cast<double>(h) / c.scale);
    Img<float> ramp = Img<float>::zeros(2, full_w, 1);
    for (std::size_t i = 0; i < ramp.data.size(); ++i) {
      ramp.data[i] = static_cast<float>(i % full_w);
    }
    const double o = -c.scale * tcv::resize_area(ramp, w, 1).data[0];
    const Map to_reduced{c.scale, 0, o, 0, c.scale, o};
    const Map want = to_reduced.then(Map::from(c.reduced)).then(to_reduced.inverse());
    Affine seed = Affine::translation(static_cast<float>(want.tx), static_cast<float>(want.ty));
    const auto got = ecc_align(a, b, seed, EccParams{50, 1e-9, 1});
    ASSERT_TRUE(got.has_value()) << c.scale;
    EXPECT_LT(corner_error(Map::from(*got), want, full_w, full_h), 0.005) << c.scale;
  }
}

TEST(PairRegistration, OnlyTheInFocusRegionsOfBothFramesCount) {
  // The right fifth of each frame is a heavily blurred texture moving
  // differently from the sharp rest. The focus masks leave it out, so the
  // sharp content's motion is recovered; unmasked, the blur would pull the
  // warp about a pixel away.
  constexpr std::size_t w = 240, h = 180, split = 192;
  const Scene sharp = scene(w, h, kMargin, 1.5, 3);
  const Scene soft = scene(w, h, kMargin, 6.0, 4);
  const Pose sharp_moved{0, 0, 0, 0, 6, -4};
  const Pose soft_moved{0, 0, 0, 0, -10, 6};
  auto compose = [&](const Pose& ps, const Pose& pb) {
    U8 a = render(sharp, frame_to_texture(ps, w, h, kMargin), w, h);
    const U8 b = render(soft, frame_to_texture(pb, w, h, kMargin), w, h);
    for (std::size_t r = 0; r < h; ++r) {
      for (std::size_t c = split; c < w; ++c) a.data[r * w + c] = b.data[r * w + c];
    }
    return a;
  };
  const U8 g0 = compose(Pose{}, Pose{});
  const U8 g1 = compose(sharp_moved, soft_moved);
  const Map truth = frame_to_texture(sharp_moved, w, h, kMargin)
                        .then(frame_to_texture(Pose{}, w, h, kMargin).inverse());
  const auto [warp, ok] =
      run_ecc(g0, g1, focus::prepare_for_ecc(g0, w), focus::prepare_for_ecc(g1, w));
  ASSERT_TRUE(ok);
  EXPECT_LT(corner_error(Map::from(warp), truth, w, h), 0.4);
}

TEST(PairRegistration, ImplausibleResultsAreRejected) {
  // A 4 % scale registers, but its linear part is too far from the identity.
  const Stack s = make_stack(240, 180, {{}, {0, 0.04, 0.04, 0, 0, 0}});
  const auto [w, ok] = run_ecc(s.gray[0], s.gray[1], focus::prepare_for_ecc(s.gray[0], 240),
                               focus::prepare_for_ecc(s.gray[1], 240));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(w.is_identity());
}

TEST(PairRegistration, SecondAttemptStartsAfreshWithTheHeavierSmoothing) {
  constexpr std::size_t W = SplitPair::kWidth, H = SplitPair::kHeight;
  const SplitPair p = split_pair(LeftPart::Inverted);
  const auto [sx, sy] = focus::phase_correlation_translation(p.a_gray, p.b_gray, 512);
  const float tx = static_cast<float>(sx), ty = static_cast<float>(sy);
  // The first attempt's light smoothing keeps the inverted left part, which
  // outweighs the rest: the correlation is negative from the start.
  const auto first = ecc::find_transform_ecc_verbose(
      p.b.image, p.a.image, Affine::translation(tx * 0.5f, ty * 0.5f), 50, 0.001, &p.a.mask, 3);
  ASSERT_FALSE(first.ok());
  EXPECT_STREQ(first.error(), ecc::kCorrelationMinimised);

  const auto [w, ok] = run_ecc(p.a_gray, p.b_gray, p.a, p.b);
  ASSERT_TRUE(ok);
  EXPECT_LT(corner_error(Map::from(w), p.truth, W, H), 0.5);
  // Bit for bit the attempt with the second parameters from the
  // phase-correlation seed at full size, not from the seed the first attempt
  // brought to the reduced size (a seed reduced twice starts the solver 12 px
  // off at the reduced size, where it fails). Where it stops depends on its epsilon: 0.001 runs
  // on from where 0.005 stops.
  Affine fresh = Affine::translation(tx, ty);
  const auto second = ecc_align(p.a, p.b, fresh, EccParams{100, 0.005, 5});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(same_bits(w, *second));
}

TEST(PairRegistration, ARejectedFirstResultIsFinal) {
  const SplitPair p = split_pair(LeftPart::Scaled);
  const auto [sx, sy] = focus::phase_correlation_translation(p.a_gray, p.b_gray, 512);
  const float tx = static_cast<float>(sx), ty = static_cast<float>(sy);
  // The first attempt follows the stretched left part: it converges, but its
  // linear part is about 3 % from the identity.
  Affine seed = Affine::translation(tx, ty);
  const auto first = ecc_align(p.a, p.b, seed, EccParams{50, 0.001, 3});
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->a, 1.02f);
  EXPECT_FALSE(passes_acceptance(*first, tx, ty, SplitPair::kWidth));
  // A second attempt would only see the right part, and pass.
  seed = Affine::translation(tx, ty);
  const auto second = ecc_align(p.a, p.b, seed, EccParams{100, 0.005, 5});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(passes_acceptance(*second, tx, ty, SplitPair::kWidth));

  const auto [w, ok] = run_ecc(p.a_gray, p.b_gray, p.a, p.b);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(w.is_identity());
}

TEST(PairRegistration, AcceptanceTest) {
  struct Case {
    const char* name;
    Affine w;
    float seed_tx, seed_ty;
    bool ok;
  } cases[] = {
      {"identity", Affine::identity(), 0, 0, true},
      {"translation deviation at the bound", Affine::translation(15, 0), 0, 0, true},  // 0.15 x 100
      {"translation deviation beyond", Affine::translation(15.01f, 0), 0, 0, false},
      {"deviation measured from the seed", Affine::translation(40, 0), 30, 0, true},
      {"linear deviation 0.019", {1.019f, 0, 0, 0, 1, 0}, 0, 0, true},
      {"linear deviation 0.021", {1, 0.021f, 0, 0, 1, 0}, 0, 0, false},
      {"NaN linear part", {kNaN, 0, 0, 0, 1, 0}, 0, 0, false},
      {"NaN translation", Affine::translation(kNaN, 0), 0, 0, false},
      {"infinite translation", Affine::translation(std::numeric_limits<float>::infinity(), 0), 0, 0,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_acceptance(c.w, c.seed_tx, c.seed_ty, 100), c.ok) << c.name;
  }
}

TEST(PairRegistration, NegligibleWarps) {
  struct Case {
    const char* name;
    Affine w;
    float min_shift;
    bool negligible;
  } cases[] = {
      {"length 5 is not below 5", Affine::translation(3, 4), 5.0f, false},
      {"length 4.95", Affine::translation(3, 3.9f), 5.0f, true},
      {"linear part within 0.001", {1.0009f, -0.001f, 1, 0.0005f, 0.9995f, 1}, 5.0f, true},
      {"linear part beyond 0.001", {1, 0.0011f, 1, 0, 1, 1}, 5.0f, false},
      {"min_shift 0 never", Affine::identity(), 0.0f, false},
      {"NaN translation", Affine::translation(kNaN, 0), 5.0f, false},
      {"NaN linear part", {1, 0, 0, kNaN, 1, 0}, 5.0f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_negligible(c.w, c.min_shift), c.negligible) << c.name;
}

TEST(PairRegistration, MessageTexts) {
  const double r = 0.25 * std::numbers::pi / 180.0;
  const Affine w{static_cast<float>(std::cos(r)), static_cast<float>(-std::sin(r)), 12.0f,
                 static_cast<float>(std::sin(r)), static_cast<float>(std::cos(r)), -1.5f};
  EXPECT_EQ(rotation_message(frame_label(2), w),
            "Image 3: rotation +0.25\u00B0  shift (-1.5, +12.0) px");
  EXPECT_EQ(rotation_message("Image 1", Affine::identity()),
            "Image 1: rotation +0.00\u00B0  shift (+0.0, +0.0) px");
  EXPECT_EQ(not_converged_identity_message("Image 7"),
            "Image 7: ECC did not converge \u2014 using identity");
  EXPECT_EQ(not_converged_previous_message("Image 7"),
            "Image 7: ECC did not converge \u2014 using previous transform");
  EXPECT_EQ(negligible_message("Image 12"), "Image 12: transform negligible \u2014 skipped");
  EXPECT_EQ(frame_label(0), "Image 1");
}
