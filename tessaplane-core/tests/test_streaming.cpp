/*
 * Tests for the streaming focus stacker, which takes frames one at a time, stores a score per
 * frame and a link to the previous frame, and can refresh a reduced preview after each frame
 * before fusing everything on finish. Helpers cut drifting frames at 8 or 16 bits from one
 * synthetic scene and record the state a caller can read, so calls can be checked for leaving it
 * untouched. The preview is checked bit for bit against a fusion rebuilt from the stack functions:
 * prepare_frame, accumulate_frame, normalise and collapse. Finish results are compared with
 * config::run over the same frames, with settings copied across by run_config, while chain_links
 * and apply_cull are driven directly with hand-made links and scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "cv.hpp"
#include "pyramid.hpp"
#include "stack.hpp"
#include "streaming.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using streaming::PairLink;
using streaming::PreviewState;
using streaming::Settings;
using streaming::StreamingFocusStacker;
namespace tcv = tessaplane_core::cv;
using U8 = Img<std::uint8_t>;
using U16 = Img<std::uint16_t>;

namespace {

// Every frame the tests build is kW by kH unless a case passes its own size.
constexpr std::size_t kW = 96;
constexpr std::size_t kH = 72;
// Passed to frame_to_texture with every pose when a frame is cut from the scene.
constexpr double kMargin = 8.0;

using Frame = std::shared_ptr<const ImageBuf>;

// A frame cut from one textured scene, shifted by (dx, dy) pixels and
// optionally blurred (ksize > 1), at w x h.
U8 gray_cut(const synthetic::Scene& sc, double dx, double dy, std::size_t blur = 1,
            std::size_t w = kW, std::size_t h = kH) {
  // Only the shift is set, so the remaining pose fields keep their defaults and frames differ by
  // translation alone.
  synthetic::Pose pose;
  pose.shift_x = dx;
  pose.shift_y = dy;
  U8 g = synthetic::render(sc, synthetic::frame_to_texture(pose, w, h, kMargin), w, h);
  // The blur runs on floats. The cast back truncates, so a blurred value of 127.9 is stored as
  // 127.
  if (blur > 1) {
    Img<float> f = Img<float>::zeros(g.rows, g.cols, 1);
    for (std::size_t i = 0; i < g.size(); ++i) f.data[i] = g.data[i];
    f = tcv::gaussian_blur(f, blur, 0.0);
    for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = static_cast<std::uint8_t>(f.data[i]);
  }
  return g;
}

// Colour, so that a channel mix-up shows: the gray texture, a shifted copy
// of it and its negative in the three channels.
Frame rgb8(const U8& g) {
  // Each pixel becomes three samples. For a gray value of 200 they are 200, 160 and 55. The middle
  // channel peaks at 127 + 60 = 187, so it never wraps.
  U8 out = U8::zeros(g.rows, g.cols, 3);
  for (std::size_t i = 0; i < g.size(); ++i) {
    out.data[3 * i] = g.data[i];
    out.data[3 * i + 1] = static_cast<std::uint8_t>(g.data[i] / 2 + 60);
    out.data[3 * i + 2] = static_cast<std::uint8_t>(255 - g.data[i]);
  }
  return std::make_shared<const ImageBuf>(std::move(out));
}

// The same frame at 16 bits, with a low byte of its own so that the two
// depths are told apart.
Frame rgb16(const U8& g) {
  const Frame eight = rgb8(g);
  const U8& c = *eight->u8();
  // The index i runs over every channel sample, not over pixels. A sample of 100 at index 1
  // becomes 100 * 256 + 37 = 25637, and the largest possible sample, 255 * 256 + 255 = 65535,
  // still fits.
  U16 out = U16::zeros(c.rows, c.cols, 3);
  for (std::size_t i = 0; i < c.size(); ++i) {
    out.data[i] = static_cast<std::uint16_t>(c.data[i] * 256 + (i * 37) % 256);
  }
  return std::make_shared<const ImageBuf>(std::move(out));
}

// Built on the first call and then reused, so every frame from drifting() is cut from the same
// texture.
const synthetic::Scene& scene() {
  static const synthetic::Scene sc = synthetic::scene(kW, kH, 8, 1.5, 42);
  return sc;
}

// Frames drifting by a few pixels, as a hand-held stack would.
std::vector<Frame> drifting(std::size_t n, bool u16 = false) {
  // Frame i is shifted by (1.6i - 3, -1.1i + 2): frame 0 by (-3, 2), frame 3 by (1.8, -1.3).
  // Neighbours therefore differ by (1.6, -1.1), about 1.94 px, which is well above the 0.5
  // min_shift of base_settings.
  std::vector<Frame> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    const U8 g = gray_cut(scene(), 1.6 * t - 3.0, -1.1 * t + 2.0);
    out.push_back(u16 ? rgb16(g) : rgb8(g));
  }
  return out;
}

// No preview_scale is set here, so a stacker built from these settings draws no preview unless a
// test sets one.
Settings base_settings() {
  Settings s;
  s.levels = 3;
  s.workers = 1;  // one job: the merge order, and so every sum, is fixed
  s.min_shift = 0.5f;  // below the drift between neighbours: every warp counts
  return s;
}

// ASSERT_TRUE in a void helper returns only from the helper. The calling test keeps running, but
// it is still marked failed.
void add_all(StreamingFocusStacker& st, const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    auto r = st.add_image(*f);
    ASSERT_TRUE(r) << r.error().text();
  }
}

// Copies each Settings field the batch run also has, with the frames passed as in-memory buffers.
// Callers set keep_size, crop and no_align themselves where a case needs them.
config::FocusStackConfig run_config(const std::vector<Frame>& frames, const Settings& s) {
  config::FocusStackConfig c;
  c.images = config::Buffers{frames};
  c.reference = s.reference;
  c.cull = s.cull_threshold;
  c.levels = s.levels;
  c.workers = s.workers;
  c.min_shift = s.min_shift;
  c.no_fill = s.no_fill;
  c.no_rotation = s.no_rotation;
  c.no_scale = s.no_scale;
  c.no_shear = s.no_shear;
  c.no_translation = s.no_translation;
  c.full_res = s.full_res;
  c.sharpness = s.sharpness;
  c.slab = s.slab;
  c.only_slab = s.only_slab;
  c.recursive_slab = s.recursive_slab;
  return c;
}

// Shape and every sample must match exactly. There is no tolerance.
template <class T>
bool same_pixels(const Img<T>& a, const Img<T>& b) {
  return a.rows == b.rows && a.cols == b.cols && a.channels == b.channels && a.data == b.data;
}

bool same_image(const ImageBuf& a, const ImageBuf& b) {
  // Images of different depth never match, and this check comes before either typed accessor is
  // dereferenced.
  if (a.is_u16() != b.is_u16()) return false;
  return a.is_u16() ? same_pixels(*a.u16(), *b.u16()) : same_pixels(*a.u8(), *b.u8());
}

// Compares every coefficient exactly, so two warps that are merely close count as different.
bool same_warp(const Affine& a, const Affine& b) { return a.values() == b.values(); }

// Everything of the state that a reader can see, for before/after checks.
struct Snapshot {
  std::size_t size;
  std::vector<double> scores;
  std::vector<PairLink> links;
  // Empty when the stacker has drawn no preview yet.
  std::optional<U8> preview;
  std::uint64_t preview_frames;

  // preview_frames is 0 while no preview state exists, so a stacker with and without a preview can
  // both be snapshotted.
  explicit Snapshot(const StreamingFocusStacker& st)
      : size(st.size()),
        scores(st.frame_scores().begin(), st.frame_scores().end()),
        links(st.pair_links().begin(), st.pair_links().end()),
        preview(st.get_preview()),
        preview_frames(st.preview() ? st.preview()->frame_count : 0) {}

  void expect_same(const Snapshot& o) const {
    EXPECT_EQ(size, o.size);
    EXPECT_EQ(scores, o.scores);
    // ASSERT_EQ returns from expect_same on a count mismatch, before the loop could index past the
    // shorter list.
    ASSERT_EQ(links.size(), o.links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_TRUE(same_warp(links[i].warp, o.links[i].warp)) << i;
      EXPECT_EQ(links[i].ok, o.links[i].ok) << i;
    }
    ASSERT_EQ(preview.has_value(), o.preview.has_value());
    if (preview) {
      EXPECT_TRUE(same_pixels(*preview, *o.preview));
    }
    EXPECT_EQ(preview_frames, o.preview_frames);
  }
};

// The preview computed directly from the fusion arithmetic: every frame
// loaded at the preview size by its own depth, warped by its placement,
// added to fresh sums, normalised, collapsed, divided and clamped.
U8 direct_preview(const std::vector<std::pair<Frame, Affine>>& placed, Size at, std::size_t levels,
                  float sharpness, float divisor, bool no_fill = false) {
  // Three fresh sets of sums with levels + 1 entries each, so nothing carries over from the
  // stacker's own accumulation.
  stack::LevelSums ws(levels + 1), wd(levels + 1), pl(levels + 1);
  for (const auto& [frame, warp] : placed) {
    // Each frame is loaded at the preview size with its own bit depth (16 or 8), placed by its
    // warp, and with the caller's no_fill choice.
    auto in = stack::prepare_frame(Source::array(frame), at, warp, at, frame->is_u16() ? 16 : 8,
                                   no_fill);
    EXPECT_TRUE(in);
    stack::accumulate_frame(ws, wd, pl, std::move(in->colour), std::move(in->lightness), levels,
                            sharpness);
  }
  // Normalised by the number of placed frames.
  auto norm = stack::normalise(ws, wd, pl, placed.size());
  EXPECT_TRUE(norm);
  const Img<float> img = stack::collapse(*norm);
  U8 out = U8::zeros(img.rows, img.cols, img.channels);
  for (std::size_t i = 0; i < img.size(); ++i) {
    // The divisor maps to 8 bits: 257 for a 16-bit preview, so 25700 becomes 100, and 1 for an
    // 8-bit one. NaN and anything at or below 0 give 0, anything above 255 gives 255, and the rest
    // truncates.
    const float v = img.data[i] / divisor;
    out.data[i] = !(v > 0.0f) ? 0 : (v > 255.0f ? 255 : static_cast<std::uint8_t>(v));
  }
  return out;
}

// The link's placement at the preview size: its translation scaled.
Affine at_scale(Affine w, double scale) {
  // Only the shift scales with the image; the linear part is unchanged. A tx of 1.6 at scale 0.5
  // becomes 0.8. The warp arrives by value, so the caller's copy is left as it was.
  w.tx *= static_cast<float>(scale);
  w.ty *= static_cast<float>(scale);
  return w;
}

}  // namespace

// ---- construction and frames -----------------------------------------

TEST(Streaming, NewStackerIsEmptyAndSizesItsAlignmentInput) {
  // The expected alignment size is the longer side, up to 1024 unless full_res is set: 1000 for
  // 1000x750, 1024 for 750x3000, and no limit with full_res.
  struct Case {
    Size size;
    bool full_res;
    std::size_t want;
  } cases[] = {
      {{1000, 750}, false, 1000},
      {{750, 3000}, false, 1024},
      {{3000, 2000}, true, std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
    Settings s;
    s.full_res = c.full_res;
    s.preview_scale = 0.5;
    // Setting a preview scale alone creates no preview. Both preview accessors stay empty until
    // the first frame arrives.
    StreamingFocusStacker st(s, c.size);
    EXPECT_EQ(st.ecc_max_dim(), c.want);
    EXPECT_EQ(st.size(), 0u);
    EXPECT_FALSE(st.get_preview());
    EXPECT_FALSE(st.preview());
  }
}

TEST(Streaming, FrameOfAnotherSizeIsRefusedAndChangesNothing) {
  {
    // Size gives width first and U8::zeros gives rows first, so this 480-row, 640-column image is
    // 640 wide. The message reports width x height for both sizes.
    StreamingFocusStacker st(Settings{}, Size{480, 640});
    auto r = st.add_image(ImageBuf(U8::zeros(480, 640, 3)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Message);
    EXPECT_EQ(r.error().text(), "Image size 640x480 does not match reference size 480x640.");
    EXPECT_EQ(st.size(), 0u);
  }
  Settings s = base_settings();
  s.preview_scale = 0.5;
  StreamingFocusStacker st(s, Size{kW, kH});
  add_all(st, drifting(2));
  const Snapshot before(st);
  // One image is a column too wide at 8 bits and one is a row too short at 16 bits. Both are
  // refused by size before anything is stored.
  for (const ImageBuf& wrong : {ImageBuf(U8::zeros(kH, kW + 1, 3)), ImageBuf(U16::zeros(kH - 1, kW, 3))}) {
    auto r = st.add_image(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Image size " + std::to_string(wrong.cols()) + "x" +
                                    std::to_string(wrong.rows()) +
                                    " does not match reference size 96x72.");
  }
  // Refused frames leave the scores, links and preview exactly as they were.
  Snapshot(st).expect_same(before);
}

TEST(Streaming, FailureHalfWayLeavesEveryListAsItWas) {
  Settings s = base_settings();
  s.preview_scale = 0.5;
  StreamingFocusStacker st(s, Size{kW, kH});
  const auto frames = drifting(3);
  add_all(st, {frames[0], frames[1]});
  const Snapshot before(st);
  // Right size, but two channels: the colour conversion gives up inside the
  // frame step, after the size check.
  EXPECT_THROW((void)st.add_image(ImageBuf(U8::zeros(kH, kW, 2))), ProgrammingError);
  Snapshot(st).expect_same(before);
  // The stacker goes on as if the bad frame had never come.
  add_all(st, {frames[2]});
  // The third good frame is linked to the second, since the thrown frame left no trace: three
  // frames, two links.
  EXPECT_EQ(st.size(), 3u);
  EXPECT_EQ(st.pair_links().size(), 2u);
  EXPECT_EQ(st.preview()->frame_count, 3u);
}

TEST(Streaming, PairLinksAndScoresGrowWithTheFrames) {
  Settings s = base_settings();
  StreamingFocusStacker st(s, Size{kW, kH});
  const auto frames = drifting(3);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto r = st.add_image(*frames[i]);
    ASSERT_TRUE(r);
    // The call succeeds, but with no preview scale it returns an empty optional.
    EXPECT_FALSE(*r) << "no preview without a preview scale";
    EXPECT_EQ(st.size(), i + 1);
    EXPECT_EQ(st.frame_scores().size(), i + 1);
    EXPECT_EQ(st.pair_links().size(), i);
  }
  EXPECT_FALSE(st.get_preview());
  // Each frame drifts by (1.6, -1.1) from its predecessor: the link maps its
  // pixels to the previous frame's, so it carries that drift.
  for (const PairLink& l : st.pair_links()) {
    ASSERT_TRUE(l.ok);
    // A tolerance of 0.15 px allows for registration error on resampled texture.
    EXPECT_NEAR(l.warp.tx, 1.6, 0.15);
    EXPECT_NEAR(l.warp.ty, -1.1, 0.15);
  }
  for (double sc : st.frame_scores()) EXPECT_GT(sc, 0.0);
}

// ---- preview -----------------------------------------------------------

TEST(StreamingPreview, SizeScaleAndLevels) {
  struct Case {
    Size ref;
    double scale;
    std::size_t levels_setting;
    std::int64_t width, height;
    std::size_t levels;
    double clamped;
  } cases[] = {
      {{1000, 750}, 0.25, 0, 250, 188, 4, 0.25},  // 187.5 rounds to even
      {{30, 20}, 0.05, 0, 2, 2, 0, 0.05},         // 1.5 -> 2, 1 -> raised to 2
      {{30, 20}, 0.01, 0, 2, 2, 0, 0.05},
      {{30, 20}, -1.0, 0, 2, 2, 0, 0.05},
      {{40, 30}, 3.0, 0, 40, 30, 1, 1.0},
      {{40, 30}, std::numeric_limits<double>::infinity(), 0, 40, 30, 1, 1.0},
      {{90, 50}, 0.5, 2, 45, 25, 2, 0.5},    // levels as set
      {{90, 50}, 0.5, 64, 45, 25, 5, 0.5},   // no more than a 25-pixel side holds
      {{30, 20}, 0.05, 3, 2, 2, 1, 0.05},
      {{90, 70}, 0.25, 0, 22, 18, 1, 0.25},  // 22.5 -> 22, 17.5 -> 18
  };
  // Large enough for the biggest reference. Smaller references are cut from it unshifted.
  const synthetic::Scene big = synthetic::scene(1000, 750, 8, 1.5, 7, 1);
  for (const auto& c : cases) {
    Settings s = base_settings();
    s.levels = c.levels_setting;
    s.preview_scale = c.scale;
    StreamingFocusStacker st(s, c.ref);
    auto r = st.add_image(*rgb8(gray_cut(big, 0, 0, 1, c.ref.width, c.ref.height)));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    const PreviewState* p = st.preview();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, c.width) << c.ref.width << " " << c.scale;
    EXPECT_EQ(p->height, c.height) << c.ref.height << " " << c.scale;
    EXPECT_EQ(p->levels, c.levels);
    EXPECT_EQ(p->scale, c.clamped);
    EXPECT_EQ(p->frame_count, 1u);
    EXPECT_EQ(p->bit_depth, 8u);
    // The returned image has the preview size with three channels and equals the stored preview.
    EXPECT_EQ((*r)->rows, static_cast<std::size_t>(c.height));
    EXPECT_EQ((*r)->cols, static_cast<std::size_t>(c.width));
    EXPECT_EQ((*r)->channels, 3u);
    EXPECT_TRUE(same_pixels(**r, *st.get_preview()));
  }
}

TEST(StreamingPreview, ScaleThatIsNotANumberIsRefused) {
  Settings s = base_settings();
  s.preview_scale = std::numeric_limits<double>::quiet_NaN();
  StreamingFocusStacker st(s, Size{kW, kH});
  // A NaN scale is rejected when the first frame comes, and that frame is not kept.
  auto r = st.add_image(*drifting(1)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Message);
  EXPECT_EQ(r.error().text(), "Preview scale must be a number.");
  EXPECT_EQ(st.size(), 0u);
  EXPECT_FALSE(st.get_preview());
}

TEST(StreamingPreview, FirstFrameAloneIsTheFrameReduced) {
  for (const bool u16 : {false, true}) {
    Settings s = base_settings();
    s.preview_scale = 0.5;
    StreamingFocusStacker st(s, Size{kW, kH});
    const Frame f = drifting(1, u16)[0];
    auto r = st.add_image(*f);
    ASSERT_TRUE(r && *r);
    const U8& got = **r;
    ASSERT_EQ(got.rows, kH / 2);
    ASSERT_EQ(got.cols, kW / 2);
    EXPECT_EQ(st.preview()->bit_depth, u16 ? 16u : 8u);
    // Independent of the fusion: the frame area-reduced, at 8 bits.
    auto reduced = image_source::load_native_f32(Source::array(f), kW / 2, kH / 2);
    ASSERT_TRUE(reduced);
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // A 16-bit frame loads as 16-bit values, so dividing by 257 brings 51400 to 200. A
      // difference of 1 is allowed for truncation.
      const int want = static_cast<int>(reduced->data[i] / (u16 ? 257.0f : 1.0f));
      worst = std::max(worst, std::abs(static_cast<int>(got.data[i]) - want));
    }
    EXPECT_LE(worst, 1) << (u16 ? "16-bit" : "8-bit");
    // And exactly the fusion arithmetic of one frame.
    EXPECT_TRUE(same_pixels(got, direct_preview({{f, Affine::identity()}}, Size{kW / 2, kH / 2},
                                                st.preview()->levels, s.sharpness,
                                                u16 ? 257.0f : 1.0f)));
  }
}

TEST(StreamingPreview, MatchesADirectFusionOfThePlacedFrames) {
  struct Case {
    const char* name;
    bool first_u16;
    bool later_u16;
    bool no_fill = false;
  } cases[] = {
      {"8-bit, black borders", false, false, true},
      {"8-bit", false, false},
      {"16-bit", true, true},
      // A 16-bit preview divides everything by 257, 8-bit frames included;
      {"16 then 8", true, false},
      // an 8-bit preview divides by 1, so a 16-bit frame clips at 255.
      {"8 then 16", false, true},
  };
  const double scale = 0.5;
  for (const auto& c : cases) {
    Settings s = base_settings();
    s.preview_scale = scale;
    s.no_fill = c.no_fill;
    StreamingFocusStacker st(s, Size{kW, kH});
    const auto f8 = drifting(3, false);
    const auto f16 = drifting(3, true);
    // The first frame sets the preview's bit depth and divisor. The later two frames may be of the
    // other depth.
    const std::vector<Frame> frames = {c.first_u16 ? f16[0] : f8[0], c.later_u16 ? f16[1] : f8[1],
                                       c.later_u16 ? f16[2] : f8[2]};
    std::optional<U8> last;
    for (const auto& f : frames) {
      auto r = st.add_image(*f);
      ASSERT_TRUE(r && *r) << c.name;
      last = std::move(**r);
    }
    const auto links = st.pair_links();
    ASSERT_TRUE(links[0].ok && links[1].ok) << c.name;
    const Affine w1 = links[0].warp;
    // Each link maps a frame onto the previous one, so frame 2's placement is link 0 composed with
    // link 1. The preview stores that running placement.
    const Affine w2 = affine::compose(w1, links[1].warp);
    EXPECT_TRUE(same_warp(st.preview()->warp, w2));
    // The placements are scaled to the half-size preview, and the divisor follows the first
    // frame's depth, as the cases describe.
    const U8 want = direct_preview(
        {{frames[0], Affine::identity()}, {frames[1], at_scale(w1, scale)}, {frames[2], at_scale(w2, scale)}},
        Size{kW / 2, kH / 2}, st.preview()->levels, s.sharpness, c.first_u16 ? 257.0f : 1.0f, c.no_fill);
    // Both the value returned by the last add_image and the stored preview must equal the direct
    // fusion.
    EXPECT_TRUE(same_pixels(*last, want)) << c.name;
    EXPECT_TRUE(same_pixels(*st.get_preview(), want)) << c.name;
  }
}

TEST(StreamingPreview, FailedRegistrationDrawsTheFrameWhereThePreviousOneWas) {
  Settings s = base_settings();
  s.preview_scale = 0.5;
  StreamingFocusStacker st(s, Size{kW, kH});
  const auto frames = drifting(2);
  // A featureless frame gives the registration nothing to hold on to.
  U8 flat = U8::zeros(kH, kW, 3);
  for (auto& v : flat.data) v = 128;
  const Frame blank = std::make_shared<const ImageBuf>(std::move(flat));
  add_all(st, {frames[0], frames[1], blank});
  const auto links = st.pair_links();
  ASSERT_TRUE(links[0].ok);
  // The failed link is stored as the identity with ok false, and the running placement stays at
  // w1.
  ASSERT_FALSE(links[1].ok);
  EXPECT_TRUE(links[1].warp.is_identity());
  const Affine w1 = links[0].warp;
  EXPECT_TRUE(same_warp(st.preview()->warp, w1));
  // The blank frame is placed with w1, where frame 1 was drawn, because its own link failed.
  const U8 want = direct_preview({{frames[0], Affine::identity()},
                                  {frames[1], at_scale(w1, 0.5)},
                                  {blank, at_scale(w1, 0.5)}},
                                 Size{kW / 2, kH / 2}, st.preview()->levels, s.sharpness, 1.0f);
  EXPECT_TRUE(same_pixels(*st.get_preview(), want));
}

// ---- finish: culling and the chain -------------------------------------

TEST(StreamingCull, KeepFlags) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    std::optional<double> threshold;
    std::vector<bool> want;
  } cases[] = {
      {{0.1, 0.9, 0.2}, std::nullopt, {true, true, true}},
      {{5, 1, 5, 5, 1, 5, 5}, 3.0, {true, false, true, true, false, true, true}},
      // Above every score: the two best, the lower index first on a tie.
      {{2, 7, 3, 7, 1}, 10.0, {false, true, false, true, false}},
      {{4, 9, 4, 4}, 10.0, {true, true, false, false}},
      // Only one passes: the two best instead.
      {{1, 8, 3}, 5.0, {false, true, true}},
      {{0, 0, 0}, 1.0, {true, true, true}},
      // NaN never passes and never ranks above a number.
      {{nan, 1, 6, nan}, 5.0, {false, true, true, false}},
      {{nan, 2, 2}, 1.0, {false, true, true}},
  };
  for (const auto& c : cases) {
    // The whole vector is compared, so both the number of flags and their order must match.
    EXPECT_EQ(streaming::apply_cull(c.scores, c.threshold), c.want)
        << c.scores.size() << " frames";
  }
}

TEST(StreamingChain, ComposesSnapsAndStepsOverFailedLinks) {
  const Affine big = Affine::translation(4.0f, 0.0f);        // beyond min_shift 5 twice over
  const Affine small = Affine::translation(1.0f, 1.0f);      // negligible alone
  const Affine turn{0.99f, -0.1f, 2.0f, 0.1f, 0.99f, 3.0f};  // a rotation
  const float min_shift = 5.0f;

  // r = 2, frames 3..6 after it; the link between 3 and 4 failed.
  {
    // The four links cover frames 3 to 6 after reference 2. The two before-links, one each for
    // frames 1 and 0, lead back from the reference.
    const std::vector<PairLink> after = {{small, true}, {Affine::identity(), false}, {big, true}, {big, true}};
    const std::vector<PairLink> before = {{big, true}, {big, true}};
    const auto w = streaming::chain_links(2, after, before, min_shift, false);
    // The result has one warp per frame: 2 before the reference, the reference itself, and 4
    // after, giving 7.
    ASSERT_EQ(w.size(), 7u);
    EXPECT_TRUE(w[2].is_identity());
    EXPECT_TRUE(w[3].is_identity()) << "negligible: fused unwarped";
    EXPECT_TRUE(same_warp(w[4], small)) << "failed: the running transform, unsnapped";
    // Here the running shift is (5, 1), about 5.1 px, which is above min_shift, so it is kept.
    EXPECT_TRUE(same_warp(w[5], affine::compose(small, big)));
    EXPECT_TRUE(same_warp(w[6], affine::compose(affine::compose(small, big), big)));
    EXPECT_TRUE(w[1].is_identity()) << "4 px alone is below min_shift";
    // Two before-links compose to an 8 px shift, which passes min_shift.
    EXPECT_TRUE(same_warp(w[0], affine::compose(big, big)));
  }
  // Small motions add up: snapped while small, the sum still counts.
  {
    const std::vector<PairLink> after(5, PairLink{small, true});
    const auto w = streaming::chain_links(0, after, {}, min_shift, false);
    // The running shift after k links is (k, k). Up to k = 3 its length is at most sqrt(18), about
    // 4.24, below 5, so those warps snap to the identity.
    EXPECT_TRUE(w[1].is_identity() && w[2].is_identity() && w[3].is_identity());
    EXPECT_FLOAT_EQ(w[4].tx, 4.0f);  // sqrt(32) > 5
    EXPECT_FLOAT_EQ(w[5].tx, 5.0f);
  }
  // no_rotation: every warp a pure translation carrying the composed shift.
  {
    const std::vector<PairLink> after = {{turn, true}, {turn, true}};
    const std::vector<PairLink> before = {{turn, true}};
    // With no_rotation, the running transform is cut to its shift after each step before the next
    // link is composed onto it.
    const auto w = streaming::chain_links(1, after, before, 0.0f, true);
    for (const Affine& x : w) {
      EXPECT_EQ(x.a, 1.0f);
      EXPECT_EQ(x.b, 0.0f);
      EXPECT_EQ(x.c, 0.0f);
      EXPECT_EQ(x.d, 1.0f);
    }
    // That is why frame 3's shift comes from translation(2, 3) composed with turn, and not from
    // turn composed with turn.
    const Affine second = affine::compose(Affine::translation(2.0f, 3.0f), turn);
    EXPECT_TRUE(same_warp(w[3], Affine::translation(second.tx, second.ty)));
    // Without the flag the rotation stays.
    const auto rotated = streaming::chain_links(1, after, before, 0.0f, false);
    EXPECT_TRUE(same_warp(rotated[3], affine::compose(turn, turn)));
  }
  // Reference 2 has two frames before it, but only one before-link is given, so the call throws.
  EXPECT_THROW(streaming::chain_links(2, {}, std::vector<PairLink>(1), min_shift, false),
               ProgrammingError);
}

// ---- finish ------------------------------------------------------------

TEST(StreamingFinish, NeedsTwoFramesAndAReferenceInRange) {
  const auto frames = drifting(3);
  StreamingFocusStacker one(base_settings(), Size{kW, kH});
  auto none = one.finish(false, false, Hooks{});
  ASSERT_FALSE(none);
  // The count is checked even with no frames added at all.
  EXPECT_EQ(none.error().text(), "Need at least 2 images, got 0.");
  add_all(one, {frames[0]});
  auto single = one.finish(false, false, Hooks{});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "Need at least 2 images, got 1.");

  Settings s = base_settings();
  s.reference = 3;
  StreamingFocusStacker st(s, Size{kW, kH});
  add_all(st, frames);
  auto r = st.finish(false, false, Hooks{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Message);
  // With three frames the valid references are 0 to 2. The range in the message uses an en dash.
  EXPECT_EQ(r.error().text(), "reference 3 is out of range (0\u20132).");
}

// Without culling, the streamer registers the same pairs as a chained run
// and fuses the same way, so the two agree to the last bit.
TEST(StreamingFinish, AgreesWithARunOverTheSameFrames) {
  struct Case {
    std::int64_t reference;
    bool keep_size, crop;
    bool u16;
    bool no_fill = false;
    bool no_rotation = false;
  } cases[] = {
      {-1, false, false, false},  // middle: two frames registered afresh
      {0, false, false, false},   // every warp from the stored links
      {3, true, false, true},
      {1, false, true, false},
      {-1, false, false, false, true},
      {-1, false, false, true, false, true},
  };
  const auto f8 = drifting(4, false);
  const auto f16 = drifting(4, true);
  for (const auto& c : cases) {
    const auto& frames = c.u16 ? f16 : f8;
    Settings s = base_settings();
    s.reference = c.reference;
    s.no_fill = c.no_fill;
    s.no_rotation = c.no_rotation;
    StreamingFocusStacker st(s, Size{kW, kH});
    add_all(st, frames);
    auto got = st.finish(c.keep_size, c.crop, Hooks{});
    ASSERT_TRUE(got) << got.error().text();
    auto cfg = run_config(frames, s);
    cfg.keep_size = c.keep_size;
    cfg.crop = c.crop;
    auto want = config::run(cfg, Hooks{});
    ASSERT_TRUE(want) << want.error().text();
    // Without slab settings, finish returns one image and no slabs.
    ASSERT_TRUE(got->image && !got->slabs);
    EXPECT_EQ(got->image->is_u16(), c.u16);
    // Exact equality: same depth, same size, every sample.
    EXPECT_TRUE(same_image(*got->image, *want->image)) << "reference " << c.reference;
  }
}

TEST(StreamingFinish, ReadsTheStateOnlyAndSeesFramesAddedLater) {
  Settings s = base_settings();
  s.preview_scale = 0.5;
  StreamingFocusStacker st(s, Size{kW, kH});
  const auto frames = drifting(5);
  add_all(st, {frames.begin(), frames.begin() + 4});
  const Snapshot before(st);

  auto a = st.finish(false, false, Hooks{});
  ASSERT_TRUE(a) << a.error().text();
  // The second call, with keep_size, sits between two identical calls to show finish changes
  // nothing the next call sees.
  auto b = st.finish(true, false, Hooks{});
  ASSERT_TRUE(b) << b.error().text();
  auto a2 = st.finish(false, false, Hooks{});
  ASSERT_TRUE(a2);
  Snapshot(st).expect_same(before);
  EXPECT_TRUE(same_image(*a->image, *a2->image));
  // keep_size returns the reference size. Without it the size differs, as checked next.
  EXPECT_EQ(b->image->size(), (Size{kW, kH})) << "keep_size";
  EXPECT_NE(a->image->size(), b->image->size());

  // A frame added after finish takes part in the next one.
  add_all(st, {frames[4]});
  EXPECT_EQ(st.size(), 5u);
  EXPECT_EQ(st.preview()->frame_count, 5u);
  auto c = st.finish(false, false, Hooks{});
  ASSERT_TRUE(c);
  // After the fifth frame, finish must equal a run over all five frames.
  auto want = config::run(run_config(frames, s), Hooks{});
  ASSERT_TRUE(want);
  EXPECT_TRUE(same_image(*c->image, *want->image));
  // The earlier four-frame result must differ, so the new frame was really used.
  EXPECT_FALSE(same_image(*c->image, *a->image));
}

TEST(StreamingFinish, CullsByTheStoredScores) {
  // A still scene: every registration is negligible, so the fusion is that
  // of the kept frames unwarped, as a run without alignment gives it.
  const synthetic::Scene& sc = scene();
  std::vector<Frame> frames;
  // A blur size of 31 gives frames 1 and 4 clearly lower scores than the sharp frames around them.
  for (std::size_t blur : {1, 31, 1, 1, 31, 1, 1}) frames.push_back(rgb8(gray_cut(sc, 0, 0, blur)));
  Settings s = base_settings();
  s.min_shift = 5.0f;
  StreamingFocusStacker probe(s, Size{kW, kH});
  add_all(probe, frames);
  const auto scores = probe.frame_scores();
  ASSERT_LT(scores[1], scores[0]);
  // A threshold halfway between a sharp score and a blurred one culls exactly the two blurred
  // frames.
  s.cull_threshold = (scores[0] + scores[1]) / 2;
  ASSERT_EQ(streaming::apply_cull(scores, s.cull_threshold),
            (std::vector<bool>{true, false, true, true, false, true, true}));

  auto cfg = run_config(frames, s);
  // min_shift 5 turns every sub-pixel registration into the identity, so an unaligned run is the
  // expected result.
  cfg.no_align = true;
  cfg.reference = -1;
  auto want = config::run(cfg, Hooks{});
  ASSERT_TRUE(want) << want.error().text();

  // The middle kept frame (3), or a culled frame (1) anchoring the chain
  // without being fused.
  for (std::int64_t reference : {-1, 1}) {
    s.reference = reference;
    StreamingFocusStacker st(s, Size{kW, kH});
    add_all(st, frames);
    auto got = st.finish(false, false, Hooks{});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->image->size(), (Size{kW, kH}));
    EXPECT_TRUE(same_image(*got->image, *want->image)) << "reference " << reference;
  }
}

TEST(StreamingFinish, Slabs) {
  const auto frames = drifting(5);
  struct Case {
    // Slab size and overlap, in that order, as the messages of the bad cases show.
    config::SlabSettings slab;
    bool only_slab, recursive;
  } cases[] = {
      {{2, 1}, false, false},
      {{2, 0}, false, true},
      {{3, 1}, true, true},  // only_slab wins over recursive
  };
  for (const auto& c : cases) {
    Settings s = base_settings();
    s.slab = c.slab;
    s.only_slab = c.only_slab;
    s.recursive_slab = c.recursive;
    StreamingFocusStacker st(s, Size{kW, kH});
    add_all(st, frames);
    std::vector<std::string> delivered;
    Hooks hooks;
    // Records the name of every slab handed to on_slab, in delivery order.
    hooks.on_slab = [&](std::string_view name, const ImageBuf&) { delivered.emplace_back(name); };
    auto got = st.finish(false, false, hooks);
    ASSERT_TRUE(got) << got.error().text();
    auto want = config::run(run_config(frames, s), Hooks{});
    ASSERT_TRUE(want);
    // only_slab returns the slabs instead of a single image.
    ASSERT_EQ(got->image.has_value(), !c.only_slab);
    ASSERT_EQ(got->slabs.has_value(), c.only_slab);
    if (c.only_slab) {
      ASSERT_EQ(got->slabs->size(), want->slabs->size());
      for (std::size_t i = 0; i < got->slabs->size(); ++i) {
        EXPECT_TRUE(same_image((*got->slabs)[i], (*want->slabs)[i])) << i;
      }
    } else {
      EXPECT_TRUE(same_image(*got->image, *want->image)) << c.slab.size << "/" << c.slab.overlap;
    }
    ASSERT_FALSE(delivered.empty());
    // The first delivered slab is named slab_1_001 in each case.
    EXPECT_EQ(delivered.front(), "slab_1_001");
  }

  struct Bad {
    config::SlabSettings slab;
    const char* text;
  } bad[] = {
      {{1, 0}, "Slab SIZE must be at least 2."},
      {{4, 4}, "Slab OVERLAP must be >= 0 and < SIZE (4)."},
  };
  for (const auto& c : bad) {
    Settings s = base_settings();
    s.slab = c.slab;
    StreamingFocusStacker st(s, Size{kW, kH});
    // Two frames are enough to reach the slab checks. The error comes from finish, not from
    // add_image.
    add_all(st, {frames[0], frames[1]});
    auto r = st.finish(false, false, Hooks{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Message);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(StreamingFinish, StopRequestEndsTheFusionAndLeavesTheStacker) {
  for (const bool slabs : {false, true}) {
    Settings s = base_settings();
    // Two workers, so the stop poll is also exercised with more than one job.
    s.workers = 2;
    if (slabs) s.slab = config::SlabSettings{2, 0};
    StreamingFocusStacker st(s, Size{kW, kH});
    add_all(st, drifting(4));
    const Snapshot before(st);

    std::vector<std::pair<double, Stage>> reports;
    int polls = 0;
    Hooks hooks;
    hooks.progress = [&](double f, Stage stage, std::string_view) { reports.emplace_back(f, stage); };
    // Stop is requested at every poll. The count shows the fusion polls only once before ending.
    hooks.stop = [&] {
      ++polls;
      return true;
    };
    auto r = st.finish(false, false, hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(r.error().text(), "Interrupted");
    EXPECT_EQ(polls, 1) << "the first poll of the fusion ends it";
    ASSERT_FALSE(reports.empty());
    // Every progress report is a fraction within 0..1 and names the fusion stage: Slabbing with
    // slabs, Stacking without.
    for (const auto& [f, stage] : reports) {
      EXPECT_GE(f, 0.0);
      EXPECT_LE(f, 1.0);
      EXPECT_EQ(stage, slabs ? Stage::Slabbing : Stage::Stacking);
    }
    // A stopped finish leaves the stored state exactly as before the call.
    Snapshot(st).expect_same(before);
    auto again = st.finish(false, false, Hooks{});
    EXPECT_TRUE(again) << "a stopped finish leaves the stacker usable";
  }
}
