#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "align.hpp"
#include "config.hpp"
#include "cv.hpp"
#include "focus.hpp"
#include "progress_recorder.hpp"
#include "stack.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
using config::FocusStackConfig;
using test_support::Recorder;
using test_support::Report;
namespace fs = std::filesystem;
namespace tcv = tessaplane_core::cv;

namespace {

std::shared_ptr<const ImageBuf> gray_frame(const Img<std::uint8_t>& g) {
  return std::make_shared<const ImageBuf>(synthetic::to_rgb(g));
}

// A textured frame, sharp or blurred, at `width` x `height`.
std::shared_ptr<const ImageBuf> textured(std::size_t width, std::size_t height, std::uint64_t seed,
                                         std::size_t blur = 1) {
  auto sc = synthetic::scene(width, height, 4, 1.2, seed, 1);
  Img<std::uint8_t> g = synthetic::render(sc, synthetic::frame_to_texture({}, width, height, 4), width, height);
  if (blur > 1) {
    Img<float> f = Img<float>::zeros(g.rows, g.cols, 1);
    for (std::size_t i = 0; i < g.size(); ++i) f.data[i] = g.data[i];
    f = tcv::gaussian_blur(f, blur, 0.0);
    for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = static_cast<std::uint8_t>(f.data[i]);
  }
  return gray_frame(g);
}

// What a run of `buffers` settings fuses frames in register to, worked out
// without the run: one pass at the first frame's size with its two workers.
std::shared_ptr<const ImageBuf> fused_in_register(const std::vector<std::shared_ptr<const ImageBuf>>& frames,
                                                  std::size_t levels = 3) {
  std::vector<Source> sources;
  for (const auto& f : frames) sources.push_back(Source::array(f));
  stack::StackParams p;
  p.levels = levels;
  p.workers = 2;
  p.sharpness = 4.0f;
  auto out = stack::stack_images(sources, affine::identities(sources.size()), p, Hooks{});
  EXPECT_TRUE(out);
  return std::make_shared<const ImageBuf>(out ? std::move(*out) : ImageBuf(Img<std::uint8_t>::zeros(0, 0, 3)));
}

FocusStackConfig buffers(std::vector<std::shared_ptr<const ImageBuf>> frames) {
  FocusStackConfig c;
  c.images = config::Buffers{std::move(frames)};
  c.levels = 3;
  c.workers = 2;
  return c;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tp_config_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

}  // namespace

TEST(ResolveImages, TooFewFramesAndUnreadableFolders) {
  struct Case {
    config::Images images;
    std::string want;
  } cases[] = {
      {config::Files{{"/nonexistent/a.jpg"}}, "Need at least 2 images, got 1."},
      {config::Files{}, "Need at least 2 images, got 0."},
      {config::Buffers{{textured(8, 8, 1)}}, "Need at least 2 images, got 1."},
  };
  for (const auto& c : cases) {
    auto r = config::resolve_images(c.images);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), Error::Kind::Message);
  }

  TempDir dir;
  ASSERT_TRUE(image_source::save_image(*textured(8, 8, 2), dir.path() / "only.png", 95));
  std::ofstream(dir.path() / "notes.txt") << "x";
  auto one = config::resolve_images(config::Folder{dir.path()});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(),
            "Need at least 2 images in '" + dir.path().string() + "', found 1.");

  auto missing = config::resolve_images(config::Folder{dir.path() / "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Load);
  EXPECT_EQ(missing.error().text(), "could not read directory '" + (dir.path() / "nope").string() +
                                        "': No such file or directory (os error 2)");
}

TEST(ResolveImages, WorkingSizeComesFromTheFirstFrame) {
  TempDir dir;
  ASSERT_TRUE(image_source::save_image(*textured(40, 30, 1), dir.path() / "a.png", 95));
  ASSERT_TRUE(image_source::save_image(*textured(50, 20, 2), dir.path() / "b.png", 95));
  auto r = config::resolve_images(config::Folder{dir.path()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, (Size{40, 30}));
  ASSERT_EQ(r->sources.size(), 2u);
  EXPECT_EQ(r->sources[1].label(1), "b.png");
}

TEST(Run, MixedSizesUseTheFirstFrameAsWorkingSize) {
  const std::vector<std::shared_ptr<const ImageBuf>> frames = {textured(64, 48, 1), textured(80, 60, 2)};
  auto c = buffers(frames);
  c.no_align = true;
  Recorder rec;
  auto r = config::run(c, rec.hooks());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->image);
  EXPECT_FALSE(r->slabs);
  EXPECT_EQ(r->image->size(), (Size{64, 48}));
  // The larger frame brought to the first one's size and fused with it.
  EXPECT_EQ(r->image->u8()->data, fused_in_register(frames)->u8()->data);
}

TEST(Run, ReferenceRangeAndTheMiddleFrame) {
  std::vector<std::shared_ptr<const ImageBuf>> five;
  for (int i = 0; i < 5; ++i) five.push_back(textured(48, 40, 10));
  for (bool no_align : {false, true}) {
    auto c = buffers(five);
    c.no_align = no_align;
    c.reference = 5;
    Recorder rec;
    auto r = config::run(c, rec.hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reference 5 is out of range (0\u20134).");
    EXPECT_FALSE(rec.find("Aligning") || rec.saw("Skipping alignment."));
  }
  for (std::size_t count : {5u, 4u}) {
    auto c = buffers({five.begin(), five.begin() + static_cast<std::ptrdiff_t>(count)});
    Recorder rec;
    ASSERT_TRUE(config::run(c, rec.hooks()));
    EXPECT_TRUE(rec.saw("Aligning (neighbour-chained, reference image 3)...")) << count;
  }
}

// The report that opens the alignment names the mode, and the frames are
// then registered in that mode's order: straight to the reference in index
// order, or along the chain outwards from it.
TEST(Run, AlignmentReportNamesTheModeAndItsOrder) {
  std::vector<std::shared_ptr<const ImageBuf>> five;
  for (int i = 0; i < 5; ++i) five.push_back(textured(48, 40, 10));
  struct Case {
    bool global;
    std::string opening;
    std::vector<std::string> order;
  } cases[] = {
      {true, "Aligning (global, reference image 3)...", {"Image 1", "Image 2", "Image 4", "Image 5"}},
      {false, "Aligning (neighbour-chained, reference image 3)...", {"Image 4", "Image 5", "Image 2", "Image 1"}},
  };
  for (const Case& cs : cases) {
    auto c = buffers(five);
    c.global_align = cs.global;
    Recorder rec;
    ASSERT_TRUE(config::run(c, rec.hooks()));
    EXPECT_TRUE(rec.saw(cs.opening)) << cs.opening;
    std::vector<std::string> order;
    for (const Report& r : rec.reports) {
      if (r.stage == Stage::Aligning && r.message.rfind("Image ", 0) == 0) order.push_back(r.message.substr(0, 7));
    }
    EXPECT_EQ(order, cs.order) << cs.opening;
  }
}

// A negative reference is the middle of the frames that culling kept: of
// six frames, two blurred ones are culled, and the third of the four kept
// frames becomes the reference.
TEST(Run, MiddleReferenceCountsTheKeptFrames) {
  std::vector<std::shared_ptr<const ImageBuf>> frames = {
      textured(96, 72, 5), textured(96, 72, 5, 31), textured(96, 72, 5),
      textured(96, 72, 5, 31), textured(96, 72, 5), textured(96, 72, 5)};
  std::vector<Source> sources;
  for (const auto& f : frames) sources.push_back(Source::array(f));
  auto scores = focus::cull_unfocused(sources, 96, 72, Hooks{}, 0.0);
  ASSERT_TRUE(scores);
  auto c = buffers(frames);
  c.cull = (scores->entries[0].score + scores->entries[1].score) / 2;
  Recorder rec;
  ASSERT_TRUE(config::run(c, rec.hooks()));
  ASSERT_TRUE(rec.saw("Culled 2/6 image(s); 4 frame(s) remaining."));
  EXPECT_TRUE(rec.saw("Aligning (neighbour-chained, reference image 3)..."));
}

// A stop request is heard by the stage that runs: one made with the first
// scored frame while culling, or with the first registered frame while
// aligning, ends the run at the poll that follows, with nothing of the later
// stages reported.
TEST(Run, StopDuringCullingOrAlignmentEndsTheRunThere) {
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(textured(48, 40, 3));
  struct Case {
    bool cull;
    std::vector<std::string> last_reports;  // the prefixes of the final reports, in order
  } cases[] = {
      {true, {"Loading images...", "Culling unfocused images...", "Scored image_0  ("}},
      {false, {"Loading images...", "Aligning (neighbour-chained, reference image 3)...", "Image 4: "}},
  };
  for (const Case& cs : cases) {
    auto c = buffers(frames);
    if (cs.cull) c.cull = 0.0;
    Recorder rec;
    auto r = config::run(c, rec.stopping_after(cs.last_reports.back()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_TRUE(rec.polled_after(rec.reports.size() - 1)) << cs.cull;
    ASSERT_EQ(rec.reports.size(), cs.last_reports.size()) << cs.cull;
    for (std::size_t i = 0; i < cs.last_reports.size(); ++i) {
      EXPECT_EQ(rec.reports[i].message.rfind(cs.last_reports[i], 0), 0u) << rec.reports[i].message;
    }
  }
}

// Automatic levels follow the smaller side of the working size (the first
// frame's): 40 pixels make 2 band levels whichever side it is, where the
// longer side, 200, would make 4. The run's image is the one-pass fusion
// with 2 levels, and not the one with 4.
TEST(Run, AutomaticLevelsComeFromTheSmallerSide) {
  struct Case {
    std::size_t width, height;
  } cases[] = {{40, 200}, {200, 40}};
  for (const Case& cs : cases) {
    const std::vector<std::shared_ptr<const ImageBuf>> frames = {
        textured(cs.width, cs.height, 6), textured(cs.width, cs.height, 6, 9), textured(cs.width, cs.height, 7, 5)};
    auto c = buffers(frames);
    c.no_align = true;
    c.levels = 0;
    c.workers = 1;
    auto r = config::run(c, Hooks{});
    ASSERT_TRUE(r) << r.error().text();
    std::vector<Source> sources;
    for (const auto& f : frames) sources.push_back(Source::array(f));
    auto fused_with = [&](std::size_t levels) {
      stack::StackParams p;
      p.levels = levels;
      p.workers = 1;
      p.sharpness = c.sharpness;
      auto out = stack::stack_images(sources, affine::identities(sources.size()), p, Hooks{});
      EXPECT_TRUE(out);
      return out ? out->u8()->data : mat::Samples<std::uint8_t>{};
    };
    const auto two = fused_with(2);
    ASSERT_NE(two, fused_with(4)) << "the fixture must tell the two level counts apart";
    EXPECT_EQ(r->image->u8()->data, two) << cs.width << "x" << cs.height;
  }
}

// The settings that shape the image reach the stages that make it: the
// run's image is the fusion of its frames, registered as the alignment
// registers them, on the canvas of those warps, with the run's fusion
// settings. The frames drift, so the canvas differs from the frames and
// parts of it are uncovered, and each is sharp in its own way, so the
// weights matter.
TEST(Run, SettingsShapeTheImageAsTheStagesWouldAlone) {
  const std::size_t w = 80, h = 60;
  const double drift[3][2] = {{-3.0, 2.0}, {0.0, 0.0}, {4.0, -3.0}};
  const std::size_t blur[3] = {1, 5, 3};
  auto sc = synthetic::scene(w, h, 8, 1.2, 21, 1);
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  for (std::size_t k = 0; k < 3; ++k) {
    synthetic::Pose pose;
    pose.shift_x = drift[k][0];
    pose.shift_y = drift[k][1];
    Img<std::uint8_t> g = synthetic::render(sc, synthetic::frame_to_texture(pose, w, h, 8), w, h);
    if (blur[k] > 1) {
      Img<float> f = Img<float>::zeros(h, w, 1);
      for (std::size_t i = 0; i < g.size(); ++i) f.data[i] = g.data[i];
      f = tcv::gaussian_blur(f, blur[k], 0.0);
      for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = static_cast<std::uint8_t>(f.data[i]);
    }
    frames.push_back(gray_frame(g));
  }
  std::vector<Source> sources;
  for (const auto& f : frames) sources.push_back(Source::array(f));

  struct Case {
    const char* name;
    float sharpness = 4.0f;
    std::size_t levels = 0;  // 0: the 2 that a 60-pixel side makes
    bool no_fill = false, keep_size = false, crop = false;
  };
  const Case cases[] = {
      {"defaults"},
      {"sharpness", 1.5f},
      {"levels", 4.0f, 1},
      {"no_fill", 4.0f, 0, true},
      {"keep_size", 4.0f, 0, false, true},
      {"crop", 4.0f, 0, false, false, true},
  };
  align::AlignOptions options;
  options.workers = 2;
  options.min_shift = 0.5f;
  auto warps = align::align_images(sources, w, h, 1, options, Hooks{});
  ASSERT_TRUE(warps) << warps.error().text();
  std::optional<mat::Samples<std::uint8_t>> defaults;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = buffers(frames);
    c.min_shift = options.min_shift;
    c.sharpness = cs.sharpness;
    c.levels = cs.levels;
    c.no_fill = cs.no_fill;
    c.keep_size = cs.keep_size;
    c.crop = cs.crop;
    auto r = config::run(c, Hooks{});
    ASSERT_TRUE(r) << r.error().text();

    const stack::Canvas canvas = stack::compute_canvas(*warps, w, h, cs.keep_size, cs.crop);
    stack::StackParams p;
    p.canvas_size = Size{canvas.width, canvas.height};
    p.levels = cs.levels == 0 ? 2 : cs.levels;
    p.sharpness = cs.sharpness;
    p.no_fill = cs.no_fill;
    p.workers = 2;
    auto expected = stack::stack_images(sources, canvas.warps, p, Hooks{});
    ASSERT_TRUE(expected);
    EXPECT_EQ(r->image->size(), expected->size());
    EXPECT_EQ(r->image->u8()->data, expected->u8()->data);
    // The fixture tells every setting from the defaults.
    if (!defaults) {
      EXPECT_NE(canvas.width, w) << "the frames must drift";
      defaults = expected->u8()->data;
    } else {
      EXPECT_NE(expected->u8()->data, *defaults);
    }
  }
}

TEST(Run, ProgressSequenceWithCulling) {
  // Six frames; two are heavily blurred and fall below the threshold.
  std::vector<std::shared_ptr<const ImageBuf>> frames = {
      textured(96, 72, 5), textured(96, 72, 5, 31), textured(96, 72, 5),
      textured(96, 72, 5, 31), textured(96, 72, 5), textured(96, 72, 5)};
  auto c = buffers(frames);
  c.no_align = true;
  Recorder rec;
  // The cut between the sharp and the blurred scores.
  std::vector<Source> sources;
  for (const auto& f : frames) sources.push_back(Source::array(f));
  auto scores = focus::cull_unfocused(sources, 96, 72, Hooks{}, 0.0);
  ASSERT_TRUE(scores);
  c.cull = (scores->entries[0].score + scores->entries[1].score) / 2;
  auto r = config::run(c, rec.hooks());
  ASSERT_TRUE(r) << r.error().text();

  std::vector<std::pair<double, std::string>> got;
  for (const auto& rp : rec.reports) got.emplace_back(rp.fraction, rp.message);
  ASSERT_GE(got.size(), 17u);
  EXPECT_EQ(got[0], std::make_pair(0.0, std::string("Loading images...")));
  EXPECT_EQ(got[1], std::make_pair(0.02, std::string("Culling unfocused images...")));
  // Scores and the cutoff are shown with four decimals.
  auto four = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return std::string(buf);
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(got[2 + i].first, 0.02 + 0.03 * static_cast<double>(i + 1) / 6.0, 1e-12);
    EXPECT_EQ(got[2 + i].second, "Scored image_" + std::to_string(i) + "  (" + four(scores->entries[i].score) + ")");
  }
  for (std::size_t i = 0; i < 6; ++i) {
    const bool culled = i == 1 || i == 3;
    EXPECT_EQ(got[8 + i].first, 0.02);
    EXPECT_EQ(got[8 + i].second, std::string(culled ? "  [CULL] image_" : "  [keep] image_") + std::to_string(i) +
                                     "  (score=" + four(scores->entries[i].score) + ", cutoff=" + four(*c.cull) + ")");
  }
  EXPECT_EQ(got[14], std::make_pair(0.05, std::string("Culled 2/6 image(s); 4 frame(s) remaining.")));
  EXPECT_EQ(got[15], std::make_pair(0.08, std::string("Skipping alignment.")));
  EXPECT_EQ(got[16], std::make_pair(0.3, std::string("Stacking...")));
  const Report* fusing = rec.find("Fusing (");
  ASSERT_TRUE(fusing);
  EXPECT_EQ(fusing->fraction, 0.3);
  EXPECT_EQ(fusing->stage, Stage::Stacking);
  EXPECT_EQ(rec.reports.back().message, "Complete");
  EXPECT_EQ(rec.reports.back().fraction, 1.0);
  EXPECT_EQ(rec.reports.back().stage, Stage::Complete);
  for (const auto& rp : rec.reports) {
    if (rp.stage == Stage::Stacking) {
      EXPECT_GE(rp.fraction, 0.3);
      EXPECT_LE(rp.fraction, 0.95);
    }
  }
}

TEST(Run, SlabSettingsAreCheckedAfterAlignment) {
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(textured(48, 40, 3));
  struct Case {
    config::SlabSettings slab;
    std::string want;
  } cases[] = {{{1, 0}, "Slab SIZE must be at least 2."},
               {{4, 4}, "Slab OVERLAP must be >= 0 and < SIZE (4)."}};
  for (const auto& cs : cases) {
    auto c = buffers(frames);
    c.slab = cs.slab;
    Recorder rec;
    auto r = config::run(c, rec.hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), cs.want);
    EXPECT_TRUE(rec.find("Aligning ("));
    EXPECT_FALSE(rec.saw("Slabbing..."));
    EXPECT_FALSE(rec.saw("Complete"));
  }
}

TEST(Run, SlabRunsAndOnlySlab) {
  // Frames of five scenes, so that each slab shows which frames it holds.
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  for (std::uint64_t i = 0; i < 5; ++i) frames.push_back(textured(48, 40, 3 + i));
  auto in_slab = [&](std::size_t from, std::size_t to) {
    return fused_in_register({frames.begin() + static_cast<std::ptrdiff_t>(from),
                              frames.begin() + static_cast<std::ptrdiff_t>(to)});
  };
  auto c = buffers(frames);
  c.no_align = true;
  c.slab = config::SlabSettings{2, 0};
  c.only_slab = true;
  c.recursive_slab = true;
  Recorder rec;
  auto r = config::run(c, rec.hooks());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->image);
  ASSERT_TRUE(r->slabs);
  EXPECT_EQ(r->slabs->size(), 3u);
  EXPECT_EQ(rec.slabs, (std::vector<std::string>{"slab_1_001", "slab_1_002", "slab_1_003"}));
  EXPECT_TRUE(rec.saw("Slabbing..."));
  const std::vector<std::shared_ptr<const ImageBuf>> layer1 = {in_slab(0, 2), in_slab(2, 4), in_slab(4, 5)};
  for (std::size_t k = 0; k < layer1.size(); ++k) EXPECT_EQ((*r->slabs)[k].u8()->data, layer1[k]->u8()->data) << k;

  c.only_slab = false;
  Recorder fused;
  auto r2 = config::run(c, fused.hooks());
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->image);
  // Recursion: 3 slab images > 2 make a second layer of 2 slabs.
  EXPECT_EQ(fused.slabs.back(), "slab_2_002");
  const auto layer2 = fused_in_register({fused_in_register({layer1[0], layer1[1]}), fused_in_register({layer1[2]})});
  EXPECT_EQ(r2->image->u8()->data, layer2->u8()->data);

  // only_slab without slab settings is an ordinary one-pass fusion.
  auto plain = buffers(frames);
  plain.no_align = true;
  plain.only_slab = true;
  auto r3 = config::run(plain, Hooks{});
  ASSERT_TRUE(r3);
  ASSERT_TRUE(r3->image);
  EXPECT_EQ(r3->image->u8()->data, fused_in_register(frames)->u8()->data);
}

TEST(Run, NoAlignWithCropKeepsTheWorkingSize) {
  const std::vector<std::shared_ptr<const ImageBuf>> frames = {textured(50, 30, 1), textured(50, 30, 2),
                                                               textured(50, 30, 3)};
  auto c = buffers(frames);
  c.no_align = true;
  c.crop = true;
  auto r = config::run(c, Hooks{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image->size(), (Size{50, 30}));
  EXPECT_EQ(r->image->u8()->data, fused_in_register(frames)->u8()->data);
}

TEST(Run, InterruptedFusionReportsNoCompletion) {
  auto c = buffers({textured(48, 40, 1), textured(48, 40, 2), textured(48, 40, 3)});
  c.no_align = true;
  Recorder rec;
  auto r = config::run(c, rec.stopping_after("Fusing ("));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_FALSE(rec.saw("Complete"));
  EXPECT_FALSE(rec.saw("Reconstructing pyramid..."));
}

TEST(Run, MissingFolderAndUnreadableFirstHeader) {
  TempDir dir;
  auto c = FocusStackConfig{};
  c.images = config::Folder{dir.path() / "absent"};
  Recorder rec;
  auto r = config::run(c, rec.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Load);
  ASSERT_EQ(rec.reports.size(), 1u);  // only "Loading images..."

  std::ofstream(dir.path() / "a.jpg") << "";
  ASSERT_TRUE(image_source::save_image(*textured(8, 8, 2), dir.path() / "b.png", 95));
  c.images = config::Files{{dir.path() / "a.jpg", dir.path() / "b.png"}};
  auto bad = config::run(c, Hooks{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("could not read image '" + (dir.path() / "a.jpg").string() + "': ", 0), 0u);
}

// A few bytes of JPEG header can declare 65000 x 65000 pixels. As the first
// frame that would be the working size, every frame stretched to it: the run
// refuses it with that frame's decoding-limit error before any stage starts.
TEST(Run, WorkingSizeBeyondTheDecodingLimitIsRefusedAtOnce) {
  TempDir dir;
  const fs::path declared = dir.path() / "a.jpg";
  ASSERT_TRUE(image_source::save_image(*textured(16, 16, 1), declared, 90));
  std::string jpg;
  {
    std::ifstream in(declared, std::ios::binary);
    jpg.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t sof = jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpg.replace(sof + 5, 4, "\xfd\xe8\xfd\xe8");  // height and width 65000
  std::ofstream(declared, std::ios::binary | std::ios::trunc) << jpg;
  ASSERT_EQ(*image_source::image_size(declared), (Size{65000, 65000}));
  ASSERT_TRUE(image_source::save_image(*textured(16, 16, 2), dir.path() / "b.jpg", 90));

  auto c = FocusStackConfig{};
  c.images = config::Folder{dir.path()};
  c.cull = 0.0;
  Recorder rec;
  auto r = config::run(c, rec.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Load);
  EXPECT_EQ(r.error().text(), "could not read image '" + declared.string() +
                                  "': image of 65000x65000 with 3 bytes per pixel exceeds the "
                                  "decoding limit of 536870912 bytes");
  EXPECT_EQ(rec.messages(), std::vector<std::string>{"Loading images..."});
}

// When culling drops the first frame, the fusion still loads every frame at
// the first frame's size (the size the warps were made for), not at the size
// of the first frame it fuses.
TEST(Run, CulledFirstFrameKeepsTheWorkingSize) {
  const std::size_t w = 120, h = 80;
  auto sc = synthetic::scene(w, h, 4, 2.0, 9, 1);
  auto base = synthetic::render(sc, synthetic::frame_to_texture({}, w, h, 4), w, h);
  Img<std::uint8_t> half = tcv::resize_area_u8(base, w / 2, h / 2);
  auto c = buffers({textured(w, h, 9, 31), gray_frame(half), gray_frame(base)});
  c.no_align = true;
  c.cull = 1e9;  // nothing passes: the two best (the sharp ones) stay
  Recorder rec;
  auto r = config::run(c, rec.hooks());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(rec.saw("Culled 1/3 image(s); 2 frame(s) remaining."));
  ASSERT_EQ(r->image->size(), (Size{w, h}));
  // Both kept frames cover the whole canvas: the half-size one was brought
  // up to the working size rather than placed in a corner.
  const auto& out = *r->image->u8();
  double err = 0;
  for (std::size_t i = 0; i < base.size(); ++i) err += std::abs(int(out.data[i * 3]) - int(base.data[i]));
  EXPECT_LT(err / static_cast<double>(base.size()), 10.0);
}

// A culled first frame decides nothing: the fusion takes the depth of the
// first frame it fuses, in one pass and in slabs, and gives what fusing the
// kept frames alone gives.
TEST(Run, CulledFirstFrameLeavesTheDepthToTheKeptFrames) {
  const std::size_t w = 64, h = 48;
  auto widen = [](const ImageBuf& img) {
    const auto& u8 = *img.u8();
    Img<std::uint16_t> out = Img<std::uint16_t>::zeros(u8.rows, u8.cols, u8.channels);
    for (std::size_t i = 0; i < u8.data.size(); ++i) out.data[i] = static_cast<std::uint16_t>(u8.data[i] * 257);
    return std::make_shared<const ImageBuf>(std::move(out));
  };
  struct Case {
    bool kept_u16;  // the flat first frame has the other depth
    bool slabs;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    std::vector<std::shared_ptr<const ImageBuf>> kept;
    for (std::uint64_t seed : {3u, 4u, 5u}) {
      auto frame = textured(w, h, seed);
      kept.push_back(c.kept_u16 ? widen(*frame) : frame);
    }
    std::shared_ptr<const ImageBuf> flat;
    if (c.kept_u16) {
      flat = std::make_shared<const ImageBuf>(Img<std::uint8_t>(mat::Samples<std::uint8_t>(w * h * 3, 120), h, w, 3));
    } else {
      flat = std::make_shared<const ImageBuf>(Img<std::uint16_t>(mat::Samples<std::uint16_t>(w * h * 3, 30000), h, w, 3));
    }
    std::vector<std::shared_ptr<const ImageBuf>> all{flat};
    all.insert(all.end(), kept.begin(), kept.end());
    auto cfg = buffers(all);
    cfg.no_align = true;
    cfg.workers = 1;
    cfg.cull = 1e-6;  // a flat frame scores 0
    if (c.slabs) cfg.slab = config::SlabSettings{2, 1};
    Recorder rec;
    auto r = config::run(cfg, rec.hooks());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(rec.saw("Culled 1/4 image(s); 3 frame(s) remaining.")) << c.kept_u16;
    ASSERT_TRUE(r->image);
    if (r->image->is_u16() != c.kept_u16) {
      ADD_FAILURE() << "fused at the culled frame's depth: kept 16-bit " << c.kept_u16 << ", slabs " << c.slabs;
      continue;
    }

    std::vector<Source> sources;
    for (const auto& k : kept) sources.push_back(Source::array(k));
    stack::StackParams params;
    params.canvas_size = Size{w, h};
    params.levels = cfg.levels;
    params.workers = 1;
    params.sharpness = cfg.sharpness;
    std::optional<ImageBuf> expected;
    if (c.slabs) {
      auto e = stack::slab_images(sources, affine::identities(3), 2, 1, params, false, false, {});
      ASSERT_TRUE(e && e->image());
      expected = std::move(e->image()->image);
    } else {
      auto e = stack::stack_images(sources, affine::identities(3), params, {});
      ASSERT_TRUE(e);
      expected = std::move(*e);
    }
    ASSERT_EQ(expected->is_u16(), c.kept_u16);
    if (c.kept_u16) {
      EXPECT_EQ(r->image->u16()->data, expected->u16()->data) << c.slabs;
    } else {
      EXPECT_EQ(r->image->u8()->data, expected->u8()->data) << c.slabs;
    }
  }
}

// Files: the fusion takes the first kept file's depth, whether a stage
// before it decoded that file (culling, alignment) or it is decoded for the
// purpose; culling that drops a first file of the other depth leaves the
// depth to the first kept one.
TEST(Run, FusionDepthOfFileFrames) {
  TempDir dir;
  const std::size_t w = 64, h = 48;
  auto save = [&](const std::string& name, std::uint64_t seed, bool u16, bool flat) {
    auto frame = flat ? std::make_shared<const ImageBuf>(
                            Img<std::uint8_t>(mat::Samples<std::uint8_t>(w * h * 3, 120), h, w, 3))
                      : textured(w, h, seed);
    const fs::path p = dir.path() / name;
    if (u16) {
      const auto& u8 = *frame->u8();
      Img<std::uint16_t> wide = Img<std::uint16_t>::zeros(h, w, 3);
      for (std::size_t i = 0; i < u8.data.size(); ++i) wide.data[i] = static_cast<std::uint16_t>(u8.data[i] * 257);
      EXPECT_TRUE(image_source::save_image(ImageBuf(std::move(wide)), p, 95));
    } else {
      EXPECT_TRUE(image_source::save_image(*frame, p, 95));
    }
    return p;
  };
  const fs::path sharp16 = save("sharp16.png", 3, true, false);
  const fs::path sharp8 = save("sharp8.png", 4, false, false);
  const fs::path other8 = save("other8.png", 5, false, false);
  const fs::path flat16 = save("flat16.png", 0, true, true);
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    bool align, cull;
    bool want_u16;
  } cases[] = {
      {"16-bit first, aligned", {sharp16, sharp8}, true, false, true},
      {"8-bit first, aligned", {sharp8, sharp16}, true, false, false},
      {"16-bit first, not aligned", {sharp16, sharp8}, false, false, true},
      {"8-bit first, culled, not aligned", {sharp8, sharp16}, false, true, false},
      {"16-bit first culled, aligned", {flat16, sharp8, other8}, true, true, false},
      {"16-bit first culled, not aligned", {flat16, sharp8, other8}, false, true, false},
  };
  for (const auto& c : cases) {
    FocusStackConfig cfg;
    cfg.images = config::Files{c.files};
    cfg.levels = 3;
    cfg.workers = 1;
    cfg.no_align = !c.align;
    if (c.cull) cfg.cull = 1e-6;  // a flat frame scores 0
    auto r = config::run(cfg, Hooks{});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_TRUE(r->image) << c.name;
    EXPECT_EQ(r->image->is_u16(), c.want_u16) << c.name;
  }
}

// A first file whose header reads but whose pixels do not fails where it is
// first decoded: in alignment before any frame is registered, in culling
// before any score, or, when neither runs, as fusion starts, before the
// fusion's own report.
TEST(Run, AFirstFileThatDoesNotDecodeFailsWhereItIsFirstDecoded) {
  TempDir dir;
  const fs::path bad = dir.path() / "a.png";
  ASSERT_TRUE(image_source::save_image(*textured(64, 48, 1), bad, 95));
  fs::resize_file(bad, fs::file_size(bad) - 40);
  ASSERT_TRUE(image_source::probe_file(bad));
  auto decoded = image_source::load_file(bad);
  ASSERT_FALSE(decoded);
  const fs::path good = dir.path() / "b.png";
  ASSERT_TRUE(image_source::save_image(*textured(64, 48, 2), good, 95));

  struct Case {
    bool align, cull;
    std::vector<std::string> messages;
  } cases[] = {
      {false, false, {"Loading images...", "Skipping alignment.", "Stacking..."}},
      {true, false, {"Loading images...", "Aligning (neighbour-chained, reference image 2)..."}},
      {false, true, {"Loading images...", "Culling unfocused images..."}},
  };
  for (const auto& c : cases) {
    FocusStackConfig cfg;
    cfg.images = config::Files{{bad, good}};
    cfg.levels = 3;
    cfg.workers = 1;
    cfg.no_align = !c.align;
    if (c.cull) cfg.cull = 0.0;
    Recorder rec;
    auto r = config::run(cfg, rec.hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Load);
    EXPECT_EQ(r.error().text(), decoded.error().text());
    EXPECT_EQ(rec.messages(), c.messages);
  }
}

// End to end: a textured scene in three depth bands, each frame sharp in one
// band and slightly shifted. The fusion must be sharper than every frame in
// every band and close to the sharp scene.
TEST(Run, FusesAFocusStackSharperThanEveryFrame) {
  const std::size_t w = 240, h = 180, margin = 16;
  auto sc = synthetic::scene(w, h, margin, 1.0, 42);
  const double shifts[3][2] = {{-9.0, 6.0}, {0.0, 0.0}, {7.0, -8.0}};
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  std::vector<Img<std::uint8_t>> grays;
  Img<std::uint8_t> sharp;
  for (std::size_t k = 0; k < 3; ++k) {
    synthetic::Pose pose;
    pose.shift_x = shifts[k][0];
    pose.shift_y = shifts[k][1];
    // Content of frame k sits at the texture point shifted by the pose; the
    // depth bands belong to the scene, so they follow the shift too.
    auto full = synthetic::render(sc, synthetic::frame_to_texture(pose, w, h, margin), w, h);
    if (k == 1) sharp = full;
    // Band k of the scene in frame k's pixels: shift the band limits.
    Img<std::uint8_t> frame = full;
    Img<float> f = Img<float>::zeros(h, w, 1);
    for (std::size_t i = 0; i < full.size(); ++i) f.data[i] = full.data[i];
    Img<float> soft = tcv::gaussian_blur(f, 15, 0.0);
    for (std::size_t r = 0; r < h; ++r) {
      const double scene_row = static_cast<double>(r) + shifts[k][1];
      const long scene_band = static_cast<long>(std::floor(scene_row * 3.0 / static_cast<double>(h)));
      if (scene_band == static_cast<long>(k)) continue;
      for (std::size_t col = 0; col < w; ++col) {
        frame.data[r * w + col] = static_cast<std::uint8_t>(std::lround(soft.data[r * w + col]));
      }
    }
    grays.push_back(frame);
    frames.push_back(gray_frame(frame));
  }
  auto c = buffers(frames);
  c.levels = 0;  // automatic
  c.keep_size = true;
  c.min_shift = 0.0f;
  auto r = config::run(c, Hooks{});
  ASSERT_TRUE(r) << r.error().text();
  const auto& fused_rgb = *r->image->u8();
  Img<std::uint8_t> fused = Img<std::uint8_t>::zeros(h, w, 1);
  for (std::size_t i = 0; i < fused.size(); ++i) fused.data[i] = fused_rgb.data[i * 3 + 1];

  // Sharpness of a band: mean squared Laplacian over its interior.
  auto sharpness = [&](const Img<std::uint8_t>& img, std::size_t band) {
    const std::size_t r0 = band * h / 3 + 12, r1 = (band + 1) * h / 3 - 12;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t col = 12; col + 12 < w; ++col) {
        const double lap = 4.0 * img.data[r * w + col] - img.data[(r - 1) * w + col] -
                           img.data[(r + 1) * w + col] - img.data[r * w + col - 1] - img.data[r * w + col + 1];
        sum += lap * lap;
        ++n;
      }
    }
    return sum / static_cast<double>(n);
  };
  for (std::size_t band = 0; band < 3; ++band) {
    const double fs_ = sharpness(fused, band);
    for (std::size_t k = 0; k < 3; ++k) {
      // As sharp as the frame focused on the band, far sharper than the others.
      const double ratio = fs_ / sharpness(grays[k], band);
      if (k == band) {
        EXPECT_GT(ratio, 0.85) << "band " << band;
      } else {
        EXPECT_GT(ratio, 50.0) << "band " << band << " frame " << k;
      }
    }
  }
  // Close to the sharp scene (the reference frame's geometry), away from the
  // edges that the shifted frames do not cover and the band seams.
  double se = 0;
  std::size_t n = 0;
  for (std::size_t r = 14; r + 14 < h; ++r) {
    for (std::size_t col = 14; col + 14 < w; ++col) {
      const double d = double(fused.data[r * w + col]) - double(sharp.data[r * w + col]);
      se += d * d;
      ++n;
    }
  }
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
  EXPECT_GT(psnr, 35.0);  // 38.3 when calibrated
}
