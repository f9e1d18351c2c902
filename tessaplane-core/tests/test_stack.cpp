#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TESSAPLANE_TEST_MXCSR 1
#endif

#include "align.hpp"
#include "cv.hpp"
#include "pool.hpp"
#include "pool_blocker.hpp"
#include "progress_recorder.hpp"
#include "pyramid.hpp"
#include "reference_filters.hpp"
#include "stack.hpp"

using namespace tessaplane_core;
namespace tcv = tessaplane_core::cv;
using stack::StackParams;
using test_support::Edge;
using test_support::PoolBlocker;
using test_support::Plane;
using test_support::Recorder;
using test_support::Report;
using F32 = Img<float>;
using U8 = Img<std::uint8_t>;
using U16 = Img<std::uint16_t>;

namespace {

// A smooth textured scene sampled at (x, y) in units of a 64 x 48 frame.
double scene(double x, double y, int k) {
  return 128.0 + 60.0 * std::sin(0.21 * x + 0.5 * k) * std::cos(0.17 * y) + 40.0 * std::sin(0.05 * (x + 2 * y));
}

U8 scene_u8(std::size_t w, std::size_t h, double phase = 0.0) {
  U8 img = U8::zeros(h, w, 3);
  const double sx = 64.0 / static_cast<double>(w), sy = 48.0 / static_cast<double>(h);
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c)
      for (int k = 0; k < 3; ++k) {
        const double v = scene((c + 0.5) * sx + phase, (r + 0.5) * sy, k);
        img.at(r, c, static_cast<std::size_t>(k)) = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return img;
}

U8 flat_u8(std::size_t w, std::size_t h, std::uint8_t v) {
  U8 img = U8::zeros(h, w, 3);
  std::fill(img.data.begin(), img.data.end(), v);
  return img;
}

U16 flat_u16(std::size_t w, std::size_t h, std::uint16_t v) {
  U16 img = U16::zeros(h, w, 3);
  std::fill(img.data.begin(), img.data.end(), v);
  return img;
}

U16 widen(const U8& img) {
  U16 out = U16::zeros(img.rows, img.cols, img.channels);
  for (std::size_t i = 0; i < img.data.size(); ++i) out.data[i] = static_cast<std::uint16_t>(img.data[i] * 257);
  return out;
}

std::vector<Source> sources_of(std::vector<ImageBuf> images) {
  std::vector<Source> out;
  for (auto& i : images) out.push_back(Source::array(std::move(i)));
  return out;
}

std::vector<Source> textured(std::size_t n, std::size_t w = 40, std::size_t h = 30) {
  std::vector<ImageBuf> images;
  for (std::size_t i = 0; i < n; ++i) images.emplace_back(scene_u8(w, h, static_cast<double>(i)));
  return sources_of(std::move(images));
}

// The successive "Fused image k/n" counts.
std::vector<std::size_t> fused_counts(const Recorder& rec) {
  std::vector<std::size_t> out;
  for (const auto& r : rec.reports)
    if (r.message.rfind("Fused image ", 0) == 0) out.push_back(std::stoul(r.message.substr(12)));
  return out;
}

// How many "Fused image" reports the stop hook was asked right after.
std::size_t polls_after_fused(const Recorder& rec) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < rec.reports.size(); ++i) {
    n += rec.reports[i].message.starts_with("Fused image ") && rec.polled_after(i);
  }
  return n;
}

double mean_abs_diff(const U8& a, const U8& b) {
  EXPECT_EQ(a.data.size(), b.data.size());
  double s = 0;
  for (std::size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i) s += std::abs(a.data[i] - b.data[i]);
  return s / static_cast<double>(std::max<std::size_t>(a.data.size(), 1));
}

// Some cases need a process of their own (a fresh pool, a pinned CPU): the
// test binary runs itself again with one test selected and the case's name in
// TESSAPLANE_TEST_CHILD.
bool child_mode(const char* name) {
  const char* v = std::getenv("TESSAPLANE_TEST_CHILD");
  return v != nullptr && std::string(v) == name;
}

void run_child(const char* name, const std::string& prefix, const std::string& test) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string timeout = std::system("command -v timeout >/dev/null 2>&1") == 0 ? "timeout 300 " : "";
  const auto log = std::filesystem::temp_directory_path() /
                   ("tessaplane_child_" + std::to_string(::getpid()) + "_" + name + ".log");
  const std::string cmd = std::string("TESSAPLANE_TEST_CHILD=") + name + " " + timeout + prefix + "'" + exe +
                          "' --gtest_filter=" + test + " >'" + log.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::string output;
  {
    std::ifstream in(log);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(log);
  ASSERT_TRUE(WIFEXITED(status)) << cmd << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run failed or hung (124 = timed out): " << cmd << "\n" << output;
}

// The process's mapped and data (heap and stack) sizes in bytes, as the
// address-space and data-size limits count them.
std::pair<std::size_t, std::size_t> mapped_and_data() {
  std::ifstream statm("/proc/self/statm");
  std::size_t mapped = 0, data = 0, skip = 0;
  statm >> mapped >> skip >> skip >> skip >> skip >> data;
  EXPECT_TRUE(statm) << "no /proc/self/statm";
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return {mapped * page, data * page};
}

// Lowers a limit to `room` bytes beyond what the process uses now; returns
// the limit before.
struct rlimit lower_limit(int resource, std::size_t room) {
  const auto [mapped, data] = mapped_and_data();
  struct rlimit saved {};
  EXPECT_EQ(::getrlimit(resource, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = (resource == RLIMIT_AS ? mapped : data) + room;
  EXPECT_EQ(::setrlimit(resource, &lowered), 0);
  return saved;
}

void cap_address_space(std::size_t room) { (void)lower_limit(RLIMIT_AS, room); }

StackParams params(std::size_t levels, float sharpness, std::size_t workers = 2) {
  StackParams p;
  p.levels = levels;
  p.sharpness = sharpness;
  p.workers = workers;
  return p;
}

// The pool's threads and their stacks exist before a test caps the process,
// as they do when a run has aligned its frames: the room is what is left
// beside them.
void start_pool() {
  ASSERT_TRUE(stack::stack_images(textured(2, 300, 200), affine::identities(2), params(2, 4.0f), {}));
}

#ifdef TESSAPLANE_TEST_MXCSR
constexpr unsigned kFtzDaz = 0x8040u;

// Switches flush-to-zero and denormals-are-zero on for this thread, as another
// extension loaded into the same process may do, and back off at the end.
struct ForceFtzDaz {
  unsigned saved = _mm_getcsr();
  ForceFtzDaz() { _mm_setcsr(saved | kFtzDaz); }
  ~ForceFtzDaz() { _mm_setcsr(saved); }
};
#endif

}  // namespace

// ---- arithmetic ---------------------------------------------------------

TEST(StackArithmetic, SingleFrameComesBackAndSharpnessZeroGivesTheMean) {
  const U8 a = scene_u8(40, 30, 0.0), b = scene_u8(40, 30, 3.0);
  for (std::size_t levels : {0u, 3u}) {
    auto one = stack::stack_images(sources_of({ImageBuf(a)}), affine::identities(1), params(levels, 4.0f), {});
    ASSERT_TRUE(one);
    EXPECT_LE(mean_abs_diff(*one->u8(), a), 0.5) << levels;

    auto mean = stack::stack_images(sources_of({ImageBuf(a), ImageBuf(b)}), affine::identities(2),
                                    params(levels, 0.0f), {});
    ASSERT_TRUE(mean);
    U8 expected = a;
    for (std::size_t i = 0; i < a.data.size(); ++i) expected.data[i] = static_cast<std::uint8_t>((a.data[i] + b.data[i]) / 2);
    EXPECT_LE(mean_abs_diff(*mean->u8(), expected), 1.0) << levels;
  }
}

TEST(StackArithmetic, NormaliseBlendsWeightedAndPlainMeansByTheWeightSum) {
  // weighted mean 100, plain mean 50; c rises with log10 of the weight sum.
  struct Case {
    float weight_sum;
    float expected;
  };
  for (const Case& c : {Case{1e-8f, 100.0f}, Case{1.0f, 100.0f}, Case{1e-14f, 75.0f}, Case{1e-20f, 50.0f},
                        Case{0.0f, 50.0f}}) {
    stack::Partial p(0);
    p.weight_sums[0] = F32(mat::Samples<float>{c.weight_sum}, 1, 1, 1);
    p.weighted_sums[0] = F32(mat::Samples<float>(3, c.weight_sum * 100.0f), 1, 1, 3);
    p.plain_sums[0] = F32(mat::Samples<float>(3, 100.0f), 1, 1, 3);
    p.frame_count = 2;
    auto out = stack::normalise(p.weight_sums, p.weighted_sums, p.plain_sums, p.frame_count);
    ASSERT_TRUE(out);
    for (float v : (*out)[0].data) EXPECT_NEAR(v, c.expected, 1e-3f) << c.weight_sum;
    // The in-place form gives the same.
    auto in_place = stack::normalise(std::move(p));
    ASSERT_TRUE(in_place);
    EXPECT_EQ((*in_place)[0].data, (*out)[0].data);
  }
  stack::Partial empty(2);
  EXPECT_FALSE(stack::normalise(empty.weight_sums, empty.weighted_sums, empty.plain_sums, 0));
}

#ifdef TESSAPLANE_TEST_MXCSR
TEST(StackArithmetic, ZeroWeightSumsGiveThePlainMeanUnderFlushToZero) {
  stack::Partial p(0);
  p.weight_sums[0] = F32(mat::Samples<float>{0.0f}, 1, 1, 1);
  p.weighted_sums[0] = F32(mat::Samples<float>(3, 0.0f), 1, 1, 3);
  p.plain_sums[0] = F32(mat::Samples<float>(3, 300.0f), 1, 1, 3);
  p.frame_count = 2;
  {
    ForceFtzDaz force;
    auto out = stack::normalise(p.weight_sums, p.weighted_sums, p.plain_sums, p.frame_count);
    // The caller's modes are back once the call returns.
    EXPECT_EQ(_mm_getcsr() & kFtzDaz, kFtzDaz);
    ASSERT_TRUE(out);
    for (float v : (*out)[0].data) EXPECT_EQ(v, 150.0f);
  }

}

// oneTBB runs every task with the floating-point modes of the thread that
// created the arena, so a host thread with FTZ/DAZ on at first use turns them
// on for every fusion job. Flat frames have no detail: every weight is 0 and
// only the guard keeps their pixels from 0/0 (NaN, written out as black).
TEST(StackArithmetic, FusionKeepsSubnormalsWhenThePoolStartsUnderFlushToZero) {
  if (!child_mode("ftz")) {
    run_child("ftz", "", "StackArithmetic.FusionKeepsSubnormalsWhenThePoolStartsUnderFlushToZero");
    return;
  }
  ForceFtzDaz force;
  {
    std::atomic<unsigned> seen{0};
    pool::TaskScope scope;
    scope.spawn([&] { seen = _mm_getcsr() & kFtzDaz; });
    scope.wait();
    ASSERT_EQ(seen.load(), kFtzDaz) << "the pool threads did not run with the forced modes";
  }
  // The larger frames are split into parts that the pool's threads share.
  for (auto [depth, w, h] : {std::tuple{8u, 24u, 16u}, std::tuple{16u, 24u, 16u}, std::tuple{8u, 300u, 240u}}) {
    std::vector<ImageBuf> frames;
    if (depth == 8) {
      frames = {ImageBuf(flat_u8(w, h, 100)), ImageBuf(flat_u8(w, h, 200)), ImageBuf(flat_u8(w, h, 150))};
    } else {
      frames = {ImageBuf(flat_u16(w, h, 10000)), ImageBuf(flat_u16(w, h, 20000)), ImageBuf(flat_u16(w, h, 15000))};
    }
    auto out = stack::stack_images(sources_of(std::move(frames)), affine::identities(3), params(0, 4.0f, 3), {});
    ASSERT_TRUE(out);
    if (depth == 8) {
      for (auto v : out->u8()->data) ASSERT_EQ(v, 150);
    } else {
      for (auto v : out->u16()->data) ASSERT_EQ(v, 15000);
    }
    EXPECT_EQ(_mm_getcsr() & kFtzDaz, kFtzDaz);
  }
}
#endif

TEST(StackArithmetic, OutputConversionClampsTruncatesAndZeroesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const F32 img(mat::Samples<float>{-3.0f, 254.99f, 255.5f, 300.0f, nan, inf, -inf, 65535.5f, 70000.0f, 1e30f, -0.0f, 12.7f},
                1, 4, 3);
  const ImageBuf u8 = stack::to_output(img, 8);
  ASSERT_FALSE(u8.is_u16());
  EXPECT_EQ(u8.u8()->data, (mat::Samples<std::uint8_t>{0, 254, 255, 255, 0, 255, 0, 255, 255, 255, 0, 12}));
  const ImageBuf u16 = stack::to_output(img, 16);
  ASSERT_TRUE(u16.is_u16());
  EXPECT_EQ(u16.u16()->data,
            (mat::Samples<std::uint16_t>{0, 254, 255, 300, 0, 65535, 0, 65535, 65535, 65535, 0, 12}));
  EXPECT_EQ(u16.rows(), 1u);
  EXPECT_EQ(u16.cols(), 4u);
  EXPECT_THROW((void)stack::to_output(img, 12), ProgrammingError);
}

TEST(StackArithmetic, MergingEqualsAddingTheFramesToOnePartial) {
  const U8 a = scene_u8(33, 21, 0.0), b = scene_u8(33, 21, 2.0);
  auto frame = [](const U8& img) {
    return *stack::prepare_frame(Source::array(ImageBuf(img)), {33, 21}, Affine::identity(), {33, 21}, 8, false);
  };
  stack::Partial together(3);
  for (const U8* img : {&a, &b}) {
    auto f = frame(*img);
    stack::add_frame(together, std::move(f.colour), std::move(f.lightness), 3, 4.0f);
  }
  stack::Partial acc(3), pa(3), pb(3);
  {
    auto f = frame(a);
    stack::add_frame(pa, std::move(f.colour), std::move(f.lightness), 3, 4.0f);
    auto g = frame(b);
    stack::add_frame(pb, std::move(g.colour), std::move(g.lightness), 3, 4.0f);
  }
  stack::merge(acc, std::move(pa));  // into absent slots
  stack::merge(acc, std::move(pb));  // into present slots
  EXPECT_EQ(acc.frame_count, 2u);
  for (std::size_t l = 0; l <= 3; ++l) {
    ASSERT_TRUE(acc.weight_sums[l] && acc.weighted_sums[l] && acc.plain_sums[l]);
    EXPECT_EQ(acc.weight_sums[l]->data, together.weight_sums[l]->data);
    EXPECT_EQ(acc.weighted_sums[l]->data, together.weighted_sums[l]->data);
    EXPECT_EQ(acc.plain_sums[l]->data, together.plain_sums[l]->data);
  }
  // Level shapes follow the pyramid: band 0 at full size, 1 channel weights.
  EXPECT_EQ(acc.weight_sums[0]->channels, 1u);
  EXPECT_EQ(acc.weighted_sums[1]->rows, 11u);
  EXPECT_EQ(acc.weighted_sums[1]->cols, 17u);

  stack::Partial shorter(1), longer(2);
  EXPECT_THROW(stack::merge(longer, std::move(shorter)), ProgrammingError);
  // Cast, or the statement would declare a variable.
  EXPECT_THROW((void)stack::Partial(std::numeric_limits<std::size_t>::max()), ProgrammingError);
}

// ---- the weights and the blend, against a double-precision reference ------

namespace {

// The Laplacian pyramid worked out in double precision from its definition:
// 1-4-6-4-1 filters with the repeating mirror, even samples kept on the way
// down, zeros stuffed on the way up.
Plane reduce_ref(const Plane& in) {
  const double k[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  return test_support::even_samples(test_support::sep_correlate(in, k, k, Edge::Repeat));
}

Plane expand_ref(const Plane& in, std::size_t rows, std::size_t cols) {
  const double k[5] = {1 / 8.0, 4 / 8.0, 6 / 8.0, 4 / 8.0, 1 / 8.0};
  return test_support::top_left(test_support::sep_correlate(test_support::zero_stuffed(in), k, k, Edge::Repeat),
                                rows, cols);
}

std::vector<Plane> pyramid_ref(Plane cur, std::size_t levels) {
  std::vector<Plane> out;
  for (std::size_t l = 0; l < levels; ++l) {
    Plane small = reduce_ref(cur);
    const Plane up = expand_ref(small, cur.rows, cur.cols);
    for (std::size_t i = 0; i < cur.v.size(); ++i) cur.v[i] -= up.v[i];
    out.push_back(std::move(cur));
    cur = std::move(small);
  }
  out.push_back(std::move(cur));
  return out;
}

// The weight of every level: the mean squared lightness band over 3 x 3 on
// the band levels; on the residual, the mean of its 3 x 3 standard deviation
// and its 8 x 8 mean binary entropy (samples rescaled to 0..1 by their own
// range); each raised to the sharpness.
std::vector<Plane> weights_ref(const Plane& lightness, std::size_t levels, double sharpness) {
  const std::vector<Plane> lp = pyramid_ref(lightness, levels);
  std::vector<Plane> out;
  for (std::size_t l = 0; l <= levels; ++l) {
    Plane m;
    if (l < levels) {
      m = test_support::window_mean(lp[l], 3, Edge::Repeat, true);
    } else {
      const Plane& res = lp[l];
      const Plane mean = test_support::window_mean(res, 3, Edge::Repeat);
      const Plane meansq = test_support::window_mean(res, 3, Edge::Repeat, true);
      double lo = res.v[0], hi = res.v[0];
      for (double x : res.v) lo = std::min(lo, x), hi = std::max(hi, x);
      Plane e = res;
      for (double& x : e.v) {
        const double p = (x - lo) / (hi - lo);
        x = (p > 0 ? -p * std::log2(p) : 0.0) - (p < 1 ? (1 - p) * std::log2(1 - p) : 0.0);
      }
      const Plane entropy = test_support::window_mean(e, 8, Edge::Repeat);
      m = mean;
      for (std::size_t i = 0; i < m.v.size(); ++i) {
        const double deviation = std::sqrt(std::max(meansq.v[i] - mean.v[i] * mean.v[i], 0.0));
        m.v[i] = 0.5 * (deviation + entropy.v[i]);
      }
    }
    for (double& x : m.v) x = std::pow(x, sharpness);
    out.push_back(std::move(m));
  }
  return out;
}

// Samples in 0..255 from a fixed linear congruential sequence.
F32 noise(std::size_t rows, std::size_t cols, std::size_t channels, std::uint32_t seed) {
  F32 img = F32::zeros(rows, cols, channels);
  for (float& v : img.data) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>((seed >> 8) % 256);
  }
  return img;
}

// Largest |got - want| relative to the largest |want| of the plane.
double worst_error(const F32& got, const Plane& want) {
  EXPECT_EQ(got.data.size(), want.v.size());
  double scale = 0.0, err = 0.0;
  for (double x : want.v) scale = std::max(scale, std::abs(x));
  for (std::size_t i = 0; i < std::min(got.data.size(), want.v.size()); ++i)
    err = std::max(err, std::abs(static_cast<double>(got.data[i]) - want.v[i]));
  return err / std::max(scale, 1e-300);
}

// Largest |got - want| / |want|, for planes that hold no zero.
double worst_relative_error(const F32& got, const Plane& want) {
  EXPECT_EQ(got.data.size(), want.v.size());
  double err = 0.0;
  for (std::size_t i = 0; i < std::min(got.data.size(), want.v.size()); ++i)
    err = std::max(err, std::abs(static_cast<double>(got.data[i]) / want.v[i] - 1.0));
  return err;
}

}  // namespace

// Every level's weight, weighted band and plain band of one frame, and the
// fused result of two frames, against the arithmetic worked out in double
// precision. Two frames of noise make every band and every window differ, so
// another window, a lost term of the residual measure or another exponent
// moves the weights by far more than single-precision rounding.
TEST(StackArithmetic, LevelWeightsAndTheFusedResultMatchADoublePrecisionReference) {
  struct Case {
    std::size_t rows, cols, levels;
    float sharpness;
  };
  for (const Case& c : {Case{10, 13, 0, 4.0f}, Case{19, 14, 2, 4.0f}, Case{12, 17, 1, 2.5f}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " levels " << c.levels << " sharpness " << c.sharpness);
    const F32 colour[2] = {noise(c.rows, c.cols, 3, 1), noise(c.rows, c.cols, 3, 2)};
    const F32 lightness[2] = {noise(c.rows, c.cols, 1, 3), noise(c.rows, c.cols, 1, 4)};

    std::vector<Plane> w[2], cp[2];
    for (int f = 0; f < 2; ++f) {
      w[f] = weights_ref(Plane::of(lightness[f]), c.levels, c.sharpness);
      cp[f] = pyramid_ref(Plane::of(colour[f]), c.levels);
    }

    // One frame: the sums hold exactly its weights and bands.
    stack::Partial one(c.levels);
    stack::add_frame(one, colour[0], lightness[0], c.levels, c.sharpness);
    EXPECT_EQ(one.frame_count, 1u);
    for (std::size_t l = 0; l <= c.levels; ++l) {
      ASSERT_TRUE(one.weight_sums[l] && one.weighted_sums[l] && one.plain_sums[l]);
      EXPECT_EQ(one.weight_sums[l]->channels, 1u);
      EXPECT_LT(worst_relative_error(*one.weight_sums[l], w[0][l]), 5e-4) << "weights of level " << l;
      Plane weighted = cp[0][l];
      for (std::size_t i = 0; i < weighted.v.size(); ++i) weighted.v[i] *= w[0][l].v[i / 3];
      EXPECT_LT(worst_error(*one.weighted_sums[l], weighted), 1e-4) << "weighted band of level " << l;
      EXPECT_LT(worst_error(*one.plain_sums[l], cp[0][l]), 1e-6) << "plain band of level " << l;
    }

    // Two frames: the log-confidence blend of weighted and plain mean, level
    // by level, collapsed.
    stack::Partial two(c.levels);
    for (int f = 0; f < 2; ++f) stack::add_frame(two, colour[f], lightness[f], c.levels, c.sharpness);
    auto levels = stack::normalise(std::move(two));
    ASSERT_TRUE(levels);
    std::vector<Plane> blended;
    for (std::size_t l = 0; l <= c.levels; ++l) {
      Plane out = cp[0][l];
      for (std::size_t p = 0; p < w[0][l].v.size(); ++p) {
        const double weight = w[0][l].v[p] + w[1][l].v[p];
        const double conf = std::clamp((std::log10(weight + 1e-40) + 20.0) / 12.0, 0.0, 1.0);
        for (std::size_t k = 0; k < 3; ++k) {
          const double a = cp[0][l].v[p * 3 + k], b = cp[1][l].v[p * 3 + k];
          const double weighted = (a * w[0][l].v[p] + b * w[1][l].v[p]) / weight;
          out.v[p * 3 + k] = (1 - conf) * (a + b) / 2 + conf * weighted;
        }
      }
      blended.push_back(std::move(out));
    }
    Plane fused = blended.back();
    for (std::size_t l = c.levels; l-- > 0;) {
      fused = expand_ref(fused, blended[l].rows, blended[l].cols);
      for (std::size_t i = 0; i < fused.v.size(); ++i) fused.v[i] += blended[l].v[i];
    }
    EXPECT_LT(worst_error(stack::collapse(*levels), fused), 1e-5) << "fused image";
  }
}

// Black and white frames that drive the band energy and the colour bands
// towards their extremes: lone dark corner pixels in a bright frame, a
// one-pixel checkerboard and a dark square.
std::vector<ImageBuf> high_contrast(unsigned depth) {
  constexpr std::size_t n = 16;
  std::vector<ImageBuf> frames;
  for (int kind = 0; kind < 3; ++kind) {
    U8 img = flat_u8(n, n, 255);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        const bool dark = kind == 0   ? (r == 0 || r == n - 1) && (c == 0 || c == n - 1)
                          : kind == 1 ? r < n / 2 && (r + c) % 2 == 0
                                      : r >= n / 2 && c >= n / 2;
        if (dark) for (std::size_t k = 0; k < 3; ++k) img.at(r, c, k) = 0;
      }
    }
    if (depth == 16) {
      frames.emplace_back(widen(img));
    } else {
      frames.emplace_back(std::move(img));
    }
  }
  return frames;
}

// Every normalised sample of the frames fused at `sharpness`, or nothing
// when one of them is not finite.
bool normalised_finite(const std::vector<ImageBuf>& frames, unsigned depth, std::size_t levels,
                       float sharpness) {
  stack::Partial p(levels);
  for (const ImageBuf& f : frames) {
    auto in = stack::prepare_frame(Source::array(f), f.size(), Affine::identity(), f.size(), depth, false);
    EXPECT_TRUE(in);
    if (!in) return false;
    stack::add_frame(p, std::move(in->colour), std::move(in->lightness), levels, sharpness);
  }
  auto out = stack::normalise(std::move(p));
  EXPECT_TRUE(out);
  if (!out) return false;
  for (const F32& level : *out)
    for (float v : level.data)
      if (!std::isfinite(v)) return false;
  return true;
}

TEST(StackArithmetic, LargestSharpnessKeepsHighContrastFramesSound) {
  for (unsigned depth : {8u, 16u}) {
    const std::vector<ImageBuf> frames = high_contrast(depth);
    for (std::size_t levels = 0; levels <= 4; ++levels) {
      EXPECT_TRUE(normalised_finite(frames, depth, levels, stack::kMaxSharpness)) << depth << " " << levels;
    }
    // The same frames overflow a little above the bound.
    EXPECT_FALSE(normalised_finite(frames, depth, 2, 8.0f)) << depth;

    // No pixel comes out black where no frame is black.
    for (std::size_t levels : {1u, 2u}) {
      auto out = stack::stack_images(sources_of(frames), affine::identities(3),
                                     params(levels, stack::kMaxSharpness, 1), {});
      ASSERT_TRUE(out);
      for (std::size_t px = 0; px < 16 * 16; ++px) {
        auto black = [px](const ImageBuf& img) {
          return img.visit([px](const auto& m) { return m.data[3 * px] == 0 && m.data[3 * px + 1] == 0 && m.data[3 * px + 2] == 0; });
        };
        if (black(*out)) {
          EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), black)) << depth << " " << levels << " pixel " << px;
        }
      }
    }
  }
  EXPECT_FALSE(stack::sharpness_fits(std::nextafter(stack::kMaxSharpness, 100.0f)));
  EXPECT_TRUE(stack::sharpness_fits(-0.0f));
  EXPECT_FALSE(stack::sharpness_fits(-1e-30f));
  EXPECT_FALSE(stack::sharpness_fits(std::numeric_limits<float>::quiet_NaN()));
}

// The bound rests on the largest gain of the pyramid's expansion: measured
// here on constant images, it makes the band energy at most (255 g)^2 and a
// 16-bit colour band at most 65535 g; the bound is the largest exponent, to
// two decimals, that keeps their product below the largest float.
TEST(StackArithmetic, SharpnessBoundFollowsFromTheLargestBandGain) {
  double g = 0;
  for (std::size_t side : {2u, 3u, 8u, 13u}) {
    const F32 ones(mat::Samples<float>(side * (side + 3), 1.0f), side, side + 3, 1);
    const F32 up = pyramid::expand(pyramid::reduce(ones), side, side + 3);
    for (float v : up.data) g = std::max(g, static_cast<double>(v));
  }
  EXPECT_EQ(g, 1.375 * 1.375);
  const double energy = (255 * g) * (255 * g), colour = 65535 * g;
  const double top = std::log(static_cast<double>(std::numeric_limits<float>::max()));
  const double largest = (top - std::log(colour)) / std::log(energy);
  EXPECT_LE(stack::kMaxSharpness, largest);
  EXPECT_GT(stack::kMaxSharpness + 0.01, largest);
}

// ---- per-frame preparation ---------------------------------------------

TEST(StackPrepare, InterpolationBorderAndWarpChoice) {
  const U8 img = scene_u8(40, 30);
  const Source src = Source::array(ImageBuf(img));
  auto colour_of = [](const U8& u) {
    F32 f = F32::zeros(u.rows, u.cols, u.channels);
    for (std::size_t i = 0; i < u.data.size(); ++i) f.data[i] = u.data[i];
    return f;
  };
  struct Case {
    float scale;
    tcv::Interpolation interp;
  };
  for (const Case& c : {Case{1.00005f, tcv::Interpolation::Linear}, Case{1.0002f, tcv::Interpolation::Cubic}}) {
    Affine w{c.scale, 0.0f, 1.5f, 0.0f, c.scale, -0.75f};
    for (bool no_fill : {false, true}) {
      const auto border = no_fill ? tcv::Border::Constant : tcv::Border::Reflect;
      auto f = stack::prepare_frame(src, {40, 30}, w, {44, 32}, 8, no_fill);
      ASSERT_TRUE(f);
      const U8 expected = tcv::warp_affine_u8(img, w, 44, 32, c.interp, border);
      EXPECT_EQ(f->colour.data, colour_of(expected).data) << c.scale << no_fill;
      EXPECT_EQ(f->lightness.data, tcv::rgb_to_lab_l_f32(expected).data);
    }
  }
  // no_fill leaves uncovered canvas black; the mirror fills it otherwise.
  const Affine shift = Affine::translation(5.0f, 0.0f);
  auto black = stack::prepare_frame(src, {40, 30}, shift, {40, 30}, 8, true);
  auto mirrored = stack::prepare_frame(src, {40, 30}, shift, {40, 30}, 8, false);
  ASSERT_TRUE(black && mirrored);
  EXPECT_EQ(black->colour.at(10, 2, 0), 0.0f);
  EXPECT_EQ(mirrored->colour.at(10, 2, 0), static_cast<float>(img.at(10, 2, 0)));
  // Exactly the identity at the load size: the frame as loaded.
  auto same = stack::prepare_frame(src, {40, 30}, Affine::identity(), {40, 30}, 8, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->colour.data, colour_of(img).data);
}

TEST(StackPrepare, SixteenBitFramesAndMixedDepths) {
  const U8 img = scene_u8(40, 30);
  const Affine w = Affine::translation(2.25f, -1.5f);
  auto eight = stack::prepare_frame(Source::array(ImageBuf(img)), {40, 30}, w, {40, 30}, 8, false);
  auto sixteen = stack::prepare_frame(Source::array(ImageBuf(widen(img))), {40, 30}, w, {40, 30}, 16, false);
  ASSERT_TRUE(eight && sixteen);
  // The 16-bit colour keeps its native range; its lightness input is v x 255/65535.
  const U16 warped = tcv::warp_affine_u16(widen(img), w, 40, 30, tcv::Interpolation::Linear, tcv::Border::Reflect);
  for (std::size_t i = 0; i < warped.data.size(); ++i) ASSERT_EQ(sixteen->colour.data[i], warped.data[i]);
  U8 copy = U8::zeros(30, 40, 3);
  for (std::size_t i = 0; i < warped.data.size(); ++i)
    copy.data[i] = static_cast<std::uint8_t>(std::min(255.0f, static_cast<float>(warped.data[i]) * (255.0f / 65535.0f)));
  EXPECT_EQ(sixteen->lightness.data, tcv::rgb_to_lab_l_f32(copy).data);

  // An 8-bit frame in a 16-bit fusion keeps 0..255; a 16-bit frame in an 8-bit
  // fusion enters by its high byte.
  auto low = stack::prepare_frame(Source::array(ImageBuf(flat_u8(8, 6, 200))), {8, 6}, Affine::identity(), {8, 6}, 16, false);
  ASSERT_TRUE(low);
  for (float v : low->colour.data) EXPECT_EQ(v, 200.0f);
  auto high = stack::prepare_frame(Source::array(ImageBuf(flat_u16(8, 6, 0xC8FF))), {8, 6}, Affine::identity(), {8, 6}, 8, false);
  ASSERT_TRUE(high);
  for (float v : high->colour.data) EXPECT_EQ(v, 200.0f);

  // A frame of another size is resampled to the load size before warping.
  auto big = stack::prepare_frame(Source::array(ImageBuf(widen(scene_u8(80, 60)))), {40, 30}, Affine::identity(), {40, 30}, 16, false);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->colour.rows, 30u);
  EXPECT_EQ(big->colour.cols, 40u);
}

// ---- driver -------------------------------------------------------------

// The automatic count plans within 4 GiB, or within the room where that is
// less: whenever the room holds the budget the count is the budget's alone;
// below it, as many jobs as the room holds, never fewer than one. A count
// asked for is taken as it is.
TEST(StackDriver, WorkerCountRule) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t requested, w, h;
    unsigned depth;
    std::size_t frames, cores, room, expected;
  };
  const Case cases[] = {
      // The budget alone: 4000x3000 holds 1.32 GB a job at 8 bits, 1.92 GB at 16.
      {0, 4000, 3000, 8, 100, 64, kAny, 3},
      {0, 4000, 3000, 16, 100, 64, kAny, 2},
      {0, 6000, 4000, 8, 100, 64, kAny, 1},
      {0, 6000, 4000, 16, 100, 64, kAny, 1},
      {0, 1920, 1080, 8, 100, 64, kAny, 18},
      {0, 1920, 1080, 16, 100, 64, kAny, 12},
      {0, 1920, 1080, 8, 100, 8, kAny, 8},
      {0, 100, 100, 8, 100, 0, kAny, 4},
      {0, 100, 100, 8, 3, 8, kAny, 3},
      {0, 100000, 100000, 16, 10, 8, kAny, 1},
      {0, 0, 0, 8, 5, 2, kAny, 2},
      // A room above or at the budget leaves the budget's count.
      {0, 4000, 3000, 8, 100, 64, 8 * kGiB, 3},
      {0, 4000, 3000, 8, 100, 64, 4 * kGiB, 3},
      {0, 1920, 1080, 8, 100, 64, 4 * kGiB, 18},
      {0, 4047, 2540, 8, 40, 8, 4 * kGiB, 3},
      // Below it, the jobs the room holds.
      {0, 4000, 3000, 8, 100, 64, 3'960'000'000, 3},
      {0, 4000, 3000, 8, 100, 64, 3'959'999'999, 2},
      {0, 4000, 3000, 8, 100, 64, 2'640'000'000, 2},
      {0, 4000, 3000, 8, 100, 64, 2'639'999'999, 1},
      {0, 4000, 3000, 16, 100, 64, 3'839'999'999, 1},
      {0, 1920, 1080, 8, 100, 64, 2 * kGiB, 9},
      {0, 1920, 1080, 16, 100, 64, kGiB, 3},
      {0, 4047, 2540, 8, 40, 8, 2'000'000'000, 1},
      // Down to one job, however little the room.
      {0, 4000, 3000, 8, 100, 64, 1'319'999'999, 1},
      {0, 4000, 3000, 8, 100, 64, 0, 1},
      // Still no more than the processors or the frames.
      {0, 1920, 1080, 8, 100, 4, 2 * kGiB, 4},
      {0, 100, 100, 8, 3, 8, kGiB, 3},
      // A count asked for, whatever the room.
      {6, 40, 30, 8, 10, 1, kAny, 6},
      {3, 40, 30, 8, 2, 1, kAny, 2},
      {6, 4000, 3000, 8, 10, 64, 0, 6},
      {2, 6000, 4000, 16, 10, 64, kGiB, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stack::worker_count(c.requested, {c.w, c.h}, c.depth, c.frames, c.cores, c.room), c.expected)
        << c.requested << " asked, " << c.w << "x" << c.h << " depth " << c.depth << " cores " << c.cores
        << " room " << c.room;
  }
}

// A canvas is refused when one fusion job needs more than the room even at
// its least, or when no image can be that large. The worker rule's count is
// no refusal: a room between the least need and that count fuses.
TEST(StackDriver, CanvasCheck) {
  constexpr std::size_t kMiB = std::size_t{1} << 20, kGiB = kMiB << 10, kTiB = kGiB << 10;
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t w, h;
    unsigned depth;
    std::size_t room;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {4000, 3000, 8, 480'000'000, ""},  // 40 bytes a pixel, exactly
      {4000, 3000, 8, 479'999'999,
       "Canvas of 4000x3000 pixels needs at least 457.8 MiB of memory to fuse 8-bit frames; this process can use "
       "457.8 MiB."},
      {4000, 3000, 16, 480'000'000, ""},  // the same at 16 bits
      {4000, 3000, 16, 479'999'999,
       "Canvas of 4000x3000 pixels needs at least 457.8 MiB of memory to fuse 16-bit frames; this process can use "
       "457.8 MiB."},
      // Less than the worker rule counts for one job (1.32 GB, 1.92 GB).
      {4000, 3000, 8, 1'000'000'000, ""},
      {4000, 3000, 16, 1'900'000'000, ""},
      {60000, 40000, 8, kGiB,
       "Canvas of 60000x40000 pixels needs at least 89.4 GiB of memory to fuse 8-bit frames; this process can use "
       "1.0 GiB."},
      {60000, 40000, 16, 512 * kMiB,
       "Canvas of 60000x40000 pixels needs at least 89.4 GiB of memory to fuse 16-bit frames; this process can use "
       "512.0 MiB."},
      {1000000, 1000000, 8, 32 * kTiB,
       "Canvas of 1000000x1000000 pixels needs at least 36.4 TiB of memory to fuse 8-bit frames; this process can "
       "use 32.0 TiB."},
      {1000000, 1000000, 8, 64 * kTiB, ""},
      {1, 1, 16, 40, ""},
      {1, 1, 16, 39,
       "Canvas of 1x1 pixels needs at least 0.0 MiB of memory to fuse 16-bit frames; this process can use 0.0 MiB."},
      // The largest image: its job's bytes overflow, which no room holds.
      {715827882, 2147483647, 8, kAny,
       "Canvas of 715827882x2147483647 pixels needs at least 55924053.3 TiB of memory to fuse 8-bit frames; this "
       "process can use 16777216.0 TiB."},
      {715827883, 1, 8, kAny, "Canvas of 715827883x1 pixels is larger than an image can be."},
      {1, 2147483648, 8, kAny, "Canvas of 1x2147483648 pixels is larger than an image can be."},
  };
  for (const Case& c : cases) {
    auto checked = stack::check_canvas({c.w, c.h}, c.depth, c.room);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.w << "x" << c.h << ": " << (checked ? "" : checked.error().text());
    } else {
      ASSERT_FALSE(checked) << c.w << "x" << c.h << " room " << c.room;
      EXPECT_EQ(checked.error().kind(), Error::Kind::Message);
      EXPECT_EQ(checked.error().text(), c.refusal);
    }
  }
}

// Under an address-space or data-size limit the room is what the limit
// leaves: a canvas the machine holds but the limit does not is refused
// before any job starts (the job's buffers would fail to allocate), and the
// automatic count fuses a canvas it holds with as many jobs as fit, here one
// (a job at 1500x1000 counts 165 MB), where the budget alone has one per
// processor up to the frames.
TEST(StackDriver, ProcessLimitsBoundTheRoom) {
  if (!child_mode("process_limits")) {
    run_child("process_limits", "", "StackDriver.ProcessLimitsBoundTheRoom");
    return;
  }
  const std::vector<Source> frames = textured(3, 40, 30);
  start_pool();
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const struct rlimit saved = lower_limit(resource, std::size_t{256} << 20);
    const std::size_t room = stack::memory_room();
    StackParams p = params(2, 4.0f, 1);
    p.canvas_size = Size{4000, 3000};  // 457.8 MiB for one job at least
    Recorder refused;
    auto out = stack::stack_images(frames, affine::identities(3), p, refused.hooks());
    StackParams automatic = params(2, 4.0f, 0);
    automatic.canvas_size = Size{1500, 1000};
    Recorder fused;
    auto fitted = stack::stack_images(frames, affine::identities(3), automatic, fused.hooks());
    ASSERT_EQ(::setrlimit(resource, &saved), 0);
    EXPECT_LE(room, std::size_t{256} << 20) << resource;
    ASSERT_FALSE(out) << resource;
    EXPECT_EQ(out.error().text().rfind("Canvas of 4000x3000 pixels needs at least 457.8 MiB of memory to fuse "
                                       "8-bit frames; this process can use ",
                                       0),
              0u)
        << out.error().text();
    EXPECT_TRUE(refused.reports.empty());
    ASSERT_TRUE(fitted) << resource << ": " << fitted.error().text();
    ASSERT_FALSE(fused.reports.empty()) << resource;
    EXPECT_EQ(fused.reports.front().message, "Fusing (1 workers)...") << resource;
  }
  // Without those limits the machine's memory bounds it, and the cgroups'.
  const std::size_t physical = static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) *
                               static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(stack::memory_room(), 0u);
  EXPECT_LE(stack::memory_room(), physical);
  EXPECT_LE(stack::memory_room(), stack::cgroup_room("/proc/self", "/"));
}

// A folder of the test's own, removed after it.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessaplane_stack_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A memory cgroup's limit bounds the room as a process limit does: read
// from a made-up tree of /proc/self and the cgroup mounts, in both
// hierarchies, found where mountinfo says they are mounted.
class CgroupTree : public TempFolder {
 protected:
  // `text` into `file` under the tree, with its folders.
  void put(const std::filesystem::path& file, const std::string& text) const {
    const auto path = dir_ / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(CgroupTree, TheLeastRoomAlongTheProcessCgroupsPath) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  const std::string unified = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string root_fs = "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  const auto mib = [](std::size_t n) { return std::to_string(n * kMiB) + "\n"; };
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t room;
  };
  const Case cases[] = {
      {"unified: its own limit less what it holds",
       "0::/user.slice/app\n", root_fs + unified,
       {{"sys/fs/cgroup/user.slice/app/memory.max", mib(1024)},
        {"sys/fs/cgroup/user.slice/app/memory.current", mib(300)},
        {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/memory.current", mib(4000)}},
       724 * kMiB},
      {"unified: max everywhere", "0::/user.slice/app\n", unified,
       {{"sys/fs/cgroup/user.slice/app/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/app/memory.current", mib(300)},
        {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       kAny},
      {"unified: an ancestor's limit", "0::/user.slice/app/job\n", unified,
       {{"sys/fs/cgroup/user.slice/memory.max", mib(512)},
        {"sys/fs/cgroup/user.slice/memory.current", mib(400)},
        {"sys/fs/cgroup/user.slice/app/memory.max", mib(2048)},
        {"sys/fs/cgroup/user.slice/app/memory.current", mib(390)},
        {"sys/fs/cgroup/user.slice/app/job/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/app/job/memory.current", mib(380)}},
       112 * kMiB},
      {"unified: file pages are not held", "0::/app\n", unified,
       {{"sys/fs/cgroup/app/memory.max", mib(1024)},
        {"sys/fs/cgroup/app/memory.current", mib(900)},
        {"sys/fs/cgroup/app/memory.stat",
         "anon " + std::to_string(480 * kMiB) + "\nfile " + std::to_string(410 * kMiB) + "\nactive_file " +
             std::to_string(100 * kMiB) + "\ninactive_file " + std::to_string(300 * kMiB) + "\nshmem " +
             std::to_string(10 * kMiB) + "\n"}},
       524 * kMiB},
      {"unified: holding more than the limit", "0::/app\n", unified,
       {{"sys/fs/cgroup/app/memory.max", mib(100)}, {"sys/fs/cgroup/app/memory.current", mib(200)}},
       0},
      // The memory controller mounted where mountinfo says, not where it
      // usually is; its root's limit is no limit.
      {"memory controller: found by mountinfo", "12:pids:/\n4:memory:/docker/abc\n0::/\n",
       root_fs + "35 30 0:32 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n" +
           "36 30 0:33 / /cg/mem rw,relatime - cgroup cgroup rw,memory\n",
       {{"cg/mem/docker/abc/memory.limit_in_bytes", mib(2048)},
        {"cg/mem/docker/abc/memory.usage_in_bytes", mib(1024)},
        {"cg/mem/docker/abc/memory.stat",
         "inactive_file 1\ntotal_active_file " + std::to_string(56 * kMiB) + "\ntotal_inactive_file " +
             std::to_string(200 * kMiB) + "\n"},
        {"cg/mem/memory.limit_in_bytes", "9223372036854771712\n"},
        {"cg/mem/memory.usage_in_bytes", mib(5000)},
        {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", mib(10)},
        {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "0\n"}},
       1280 * kMiB},
      // A container's view: the mount shows the group itself.
      {"memory controller: the group mounted as its root", "4:cpu,memory:/docker/abc\n",
       "36 30 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", mib(768)},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", mib(256)}},
       512 * kMiB},
      {"both hierarchies: the lesser room", "4:memory:/a\n0::/a\n",
       "36 30 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "42 30 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/memory/a/memory.limit_in_bytes", mib(1024)},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "0\n"},
        {"sys/fs/cgroup/unified/a/memory.max", mib(600)},
        {"sys/fs/cgroup/unified/a/memory.current", mib(100)}},
       500 * kMiB},
      {"a mount point with a space", "0::/g\n", "30 23 0:26 / /mnt/cgroup\\040two rw - cgroup2 none rw\n",
       {{"mnt/cgroup two/g/memory.max", mib(64)}, {"mnt/cgroup two/g/memory.current", mib(16)}},
       48 * kMiB},
      {"a group the mount does not show", "0::/other\n",
       "30 23 0:26 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/memory.max", mib(64)}, {"sys/fs/cgroup/other/memory.max", mib(64)}},
       kAny},
      // Outside the process's cgroup namespace: nothing beyond the mount is read.
      {"a group named with ..", "0::/../../escape\n", unified,
       {{"sys/fs/cgroup/cgroup.controllers", "memory\n"}, {"sys/escape/memory.max", mib(1)}},
       kAny},
      {"no cgroup mounted", "0::/app\n", root_fs, {{"sys/fs/cgroup/app/memory.max", mib(64)}}, kAny},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    put("proc/cgroup", c.cgroup);
    put("proc/mountinfo", c.mountinfo);
    for (const auto& [file, text] : c.files) put(file, text);
    EXPECT_EQ(stack::cgroup_room(dir_ / "proc", dir_), c.room) << c.name;
  }

  // The process's room counts it, with what the process limits leave.
  std::filesystem::remove_all(dir_);
  put("proc/statm", "1000 200 100 10 0 500 0\n");
  put("proc/cgroup", "0::/app\n");
  put("proc/mountinfo", unified);
  put("sys/fs/cgroup/app/memory.max", mib(300));
  put("sys/fs/cgroup/app/memory.current", mib(20));
  EXPECT_EQ(stack::memory_room(dir_ / "proc", dir_), 280 * kMiB);
  // Files the kernel would not give, such as a FIFO, are passed over. One
  // without a writer would block a plain open for ever: the alarm ends the
  // test instead.
  std::filesystem::remove(dir_ / "sys/fs/cgroup/app/memory.max");
  ASSERT_EQ(::mkfifo((dir_ / "sys/fs/cgroup/app/memory.max").c_str(), 0600), 0);
  ::alarm(60);
  EXPECT_EQ(stack::cgroup_room(dir_ / "proc", dir_), kAny);
  ::alarm(0);
}

// In a process of its own whose address space holds one job at 4000x3000
// but not two (beside the pool, one job took up to 65 bytes a pixel of room,
// two up to 100): the budget alone counts one job a processor up to the
// frames, which ran out of memory here; the room's count fuses.
TEST(StackDriver, TheAutomaticCountFusesWhereTheRoomHoldsOneJob) {
#ifdef TESSAPLANE_SYSTEM_ALLOCATOR
  GTEST_SKIP() << "the needs were measured with mimalloc; the sanitizers' allocator keeps freed blocks";
#else
  if (!child_mode("one_job_room")) {
    run_child("one_job_room", "", "StackDriver.TheAutomaticCountFusesWhereTheRoomHoldsOneJob");
    return;
  }
  const std::size_t w = 4000, h = 3000, n = 3;
  std::vector<ImageBuf> images;
  for (std::size_t i = 0; i < n; ++i) {
    U8 img = U8::zeros(h, w, 3);
    for (std::size_t j = 0; j < img.data.size(); ++j) img.data[j] = static_cast<std::uint8_t>((j * (7 + i)) % 251);
    images.emplace_back(std::move(img));
  }
  const std::vector<Source> frames = sources_of(std::move(images));
  start_pool();
  Recorder rec;
  cap_address_space(80 * w * h);
  auto out = stack::stack_images(frames, affine::identities(n), params(6, 4.0f, 0), rec.hooks());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->u8()->rows, h);
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports.front().message, "Fusing (1 workers)...");
#endif
}

TEST(StackDriver, ChunksAndProgressInOrder) {
  struct Case {
    std::size_t frames, workers, reported;
    std::vector<std::size_t> chunks;  // sorted job sizes
  };
  for (const Case& c : {Case{10, 4, 4, {1, 3, 3, 3}}, Case{10, 6, 6, {2, 2, 2, 2, 2}}, Case{2, 3, 2, {1, 1}}}) {
    Recorder rec;
    auto out = stack::stack_images(textured(c.frames, 24, 16), affine::identities(c.frames), params(2, 4.0f, c.workers),
                                   rec.hooks());
    ASSERT_TRUE(out);
    // Every job's frames are in the image: it is the one-job fusion, but for
    // the rounding of sums added in another order.
    auto one_job = stack::stack_images(textured(c.frames, 24, 16), affine::identities(c.frames), params(2, 4.0f, 1), {});
    ASSERT_TRUE(one_job);
    ASSERT_EQ(out->u8()->data.size(), one_job->u8()->data.size());
    for (std::size_t i = 0; i < out->u8()->data.size(); ++i) {
      ASSERT_LE(std::abs(out->u8()->data[i] - one_job->u8()->data[i]), 1) << "sample " << i;
    }
    ASSERT_GE(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports.front().message, "Fusing (" + std::to_string(c.reported) + " workers)...");
    EXPECT_EQ(rec.reports.front().fraction, 0.0);
    const auto counts = fused_counts(rec);
    ASSERT_EQ(counts.size(), c.chunks.size());
    std::vector<std::size_t> steps;
    for (std::size_t i = 0; i < counts.size(); ++i) steps.push_back(counts[i] - (i ? counts[i - 1] : 0));
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, c.chunks);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const Report& r = rec.reports[1 + i];
      EXPECT_EQ(r.message, "Fused image " + std::to_string(counts[i]) + "/" + std::to_string(c.frames));
      EXPECT_DOUBLE_EQ(r.fraction, static_cast<double>(counts[i]) / static_cast<double>(c.frames) * 0.7);
    }
    EXPECT_EQ(counts.back(), c.frames);
    ASSERT_EQ(rec.reports.size(), counts.size() + 3);
    EXPECT_EQ(rec.reports[counts.size() + 1].message, "Reconstructing pyramid...");
    EXPECT_EQ(rec.reports[counts.size() + 1].fraction, 0.8);
    EXPECT_EQ(rec.reports.back().message, "Stacking complete");
    EXPECT_EQ(rec.reports.back().fraction, 1.0);
    for (const Report& r : rec.reports) EXPECT_EQ(r.stage, Stage::Stacking);
  }
}

TEST(StackDriver, CanvasSizeAndSourceSize) {
  // Absent canvas: the first frame's size, also when later frames differ.
  std::vector<Source> mixed = sources_of({ImageBuf(scene_u8(40, 30)), ImageBuf(scene_u8(80, 60)), ImageBuf(scene_u8(120, 90))});
  auto out = stack::stack_images(mixed, affine::identities(3), params(2, 4.0f), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), (Size{40, 30}));
  // Every frame is resampled to the first frame's size before warping, so the
  // three views of one scene agree.
  EXPECT_LE(mean_abs_diff(*out->u8(), scene_u8(40, 30)), 3.0);

  StackParams p = params(2, 4.0f);
  p.canvas_size = Size{50, 34};
  auto canvas = stack::stack_images(mixed, affine::identities(3), p, {});
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->size(), (Size{50, 34}));

  // A 16-bit first frame makes a 16-bit fusion in which an 8-bit frame counts 0..255.
  auto deep = stack::stack_images(sources_of({ImageBuf(flat_u16(16, 12, 1000)), ImageBuf(flat_u8(16, 12, 100))}),
                                  affine::identities(2), params(0, 0.0f), {});
  ASSERT_TRUE(deep);
  ASSERT_TRUE(deep->is_u16());
  for (auto v : deep->u16()->data) ASSERT_EQ(v, 550);
  auto shallow = stack::stack_images(sources_of({ImageBuf(flat_u8(16, 12, 100)), ImageBuf(flat_u16(16, 12, 0xC8FF))}),
                                     affine::identities(2), params(0, 0.0f), {});
  ASSERT_TRUE(shallow);
  ASSERT_FALSE(shallow->is_u16());
  for (auto v : shallow->u8()->data) ASSERT_EQ(v, 150);

  EXPECT_THROW((void)stack::stack_images(mixed, affine::identities(2), params(2, 4.0f), {}), ProgrammingError);
}

// More levels than the canvas holds would drive bands and residual apart;
// the fusion uses the most it holds and says so, once.
TEST(StackDriver, LevelsBeyondTheCanvasAreLowered) {
  auto run = [](std::size_t levels, std::optional<Size> canvas, Recorder& rec) {
    StackParams p = params(levels, 4.0f, 1);
    p.canvas_size = canvas;
    auto out = stack::stack_images(textured(3, 40, 30), affine::identities(3), p, rec.hooks());
    EXPECT_TRUE(out);
    return *out->u8();
  };
  struct Case {
    std::optional<Size> canvas;
    std::size_t most;
    const char* note;
  };
  for (const Case& c : {Case{std::nullopt, 5, "Using 5 pyramid levels, the most a 40x30 image holds."},
                        Case{Size{12, 9}, 4, "Using 4 pyramid levels, the most a 12x9 image holds."}}) {
    Recorder lowered, exact;
    const U8 out = run(64, c.canvas, lowered);
    EXPECT_EQ(out.data, run(c.most, c.canvas, exact).data) << c.note;
    ASSERT_GE(lowered.reports.size(), 2u);
    EXPECT_EQ(lowered.reports[0].message, c.note);
    EXPECT_EQ(lowered.reports[0].stage, Stage::Stacking);
    EXPECT_EQ(lowered.reports[0].fraction, 0.0);
    EXPECT_EQ(lowered.reports[1].message, "Fusing (1 workers)...");
    // A count the canvas holds is used as given, without a word.
    EXPECT_EQ(exact.reports[0].message, "Fusing (1 workers)...");
  }

  // Slabs settle it once for every fusion of the call.
  StackParams p = params(64, 4.0f, 1);
  p.canvas_size = Size{24, 16};
  Recorder rec;
  auto out = stack::slab_images(textured(6, 24, 16), affine::identities(6), 3, 0, p, false, false, rec.hooks());
  ASSERT_TRUE(out);
  StackParams four = p;
  four.levels = 4;
  auto exact = stack::slab_images(textured(6, 24, 16), affine::identities(6), 3, 0, four, false, false, {});
  ASSERT_TRUE(out->image() && exact && exact->image());
  EXPECT_EQ(out->image()->image.u8()->data, exact->image()->image.u8()->data);
  const std::string note = "Using 4 pyramid levels, the most a 24x16 image holds.";
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports[0].message, note);
  EXPECT_EQ(rec.reports[0].stage, Stage::Slabbing);
  EXPECT_EQ(rec.reports[1].message, "Layer 1: 2 slabs from 6 images");
  EXPECT_EQ(std::count_if(rec.reports.begin(), rec.reports.end(), [&](const Report& r) { return r.message == note; }), 1);
}

// The load size and depth of a fusion can be fixed by the caller, so that a
// sub-list of a registered stack starting at a frame of another size or depth
// still loads every frame at the size its warp was made for.
TEST(StackDriver, GivenSourceFormatOverridesTheFirstFrame) {
  const U8 small = scene_u8(64, 48);
  const ImageBuf big16(widen(scene_u8(128, 96)));
  std::vector<Source> frames = sources_of({big16, ImageBuf(small)});

  StackParams p = params(3, 4.0f);
  p.source = stack::SourceFormat{{64, 48}, 8};
  auto out = stack::stack_images(frames, affine::identities(2), p, {});
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->is_u16());
  EXPECT_EQ(out->size(), (Size{64, 48}));
  EXPECT_LE(mean_abs_diff(*out->u8(), small), 3.0);

  // Without it, the first frame rules: a 16-bit fusion at 128 x 96.
  auto own = stack::stack_images(frames, affine::identities(2), params(3, 4.0f), {});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_u16());
  EXPECT_EQ(own->size(), (Size{128, 96}));

  p.source->depth = 7;
  EXPECT_THROW((void)stack::stack_images(frames, affine::identities(2), p, {}), ProgrammingError);
}

// The stop hook is asked right after each merged job; a stop asked for then
// ends the fusion there.
TEST(StackDriver, StopAfterTheFirstMergedJob) {
  Recorder rec;
  auto out = stack::stack_images(textured(8, 24, 16), affine::identities(8), params(2, 4.0f, 4),
                                 rec.stopping_after("Fused image "));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_EQ(out.error().text(), "Interrupted");
  EXPECT_EQ(fused_counts(rec).size(), 1u);
  EXPECT_TRUE(rec.polled_after(rec.reports.size() - 1));
  EXPECT_FALSE(rec.saw("Reconstructing pyramid..."));

  // A stop hook that never asks to stop changes nothing.
  Recorder never;
  auto fine = stack::stack_images(textured(8, 24, 16), affine::identities(8), params(2, 4.0f, 4),
                                  never.noting_polls());
  ASSERT_TRUE(fine);
  ASSERT_EQ(fused_counts(never).size(), 4u);
  EXPECT_EQ(polls_after_fused(never), 4u);
  auto silent = stack::stack_images(textured(8, 24, 16), affine::identities(8), params(2, 4.0f, 4), {});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->u8()->data, fine->u8()->data);
}

// The stop hook is also asked while the fusion waits for a job's result: a
// single job of every frame (one worker) does not hold a stop request up
// until it is done. With the pool too busy to begin the job, a stop request
// ends the fusion before anything is fused, and leaves nothing behind that
// changes the next call.
TEST(StackDriver, AStopIsHeardWhileThePoolHasNotBegunAJob) {
  const std::vector<Source> sources = textured(6, 24, 16);
  const std::vector<Affine> warps = affine::identities(6);
  auto before = stack::stack_images(sources, warps, params(2, 4.0f, 1), {});
  ASSERT_TRUE(before);

  PoolBlocker busy;
  ASSERT_TRUE(busy.holding_all());
  Recorder rec;
  bool asked_while_busy = false;
  auto out = stack::stack_images(sources, warps, params(2, 4.0f, 1), rec.noting_polls([&](const Recorder&) {
    asked_while_busy = busy.holding_all();
    busy.release();
    return true;
  }));
  EXPECT_TRUE(asked_while_busy) << "the stop hook was not asked while the pool was busy";
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_EQ(rec.messages(), (std::vector<std::string>{"Fusing (1 workers)..."}));

  auto after = stack::stack_images(sources, warps, params(2, 4.0f, 1), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->u8()->data, before->u8()->data);
}

class StackFiles : public TempFolder {
 protected:
  Source write(const std::string& name, const ImageBuf& img) {
    const auto path = dir_ / name;
    auto saved = image_source::save_image(img, path, 95);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return Source::path(path);
  }
};

TEST_F(StackFiles, MissingLaterFileIsTheResult) {
  std::vector<Source> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(write("f" + std::to_string(i) + ".png", ImageBuf(scene_u8(24, 16, i))));
  frames[4] = Source::path(dir_ / "missing.png");
  Recorder rec;
  auto out = stack::stack_images(frames, affine::identities(6), params(2, 4.0f, 3), rec.hooks());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Error::Kind::Load);
  EXPECT_EQ(out.error().text().rfind("could not read image '" + (dir_ / "missing.png").string() + "': ", 0), 0u)
      << out.error().text();
  EXPECT_FALSE(rec.saw("Reconstructing pyramid..."));
  EXPECT_FALSE(rec.saw("Stacking complete"));

  // A missing first file fails before anything is reported.
  Recorder first;
  frames[0] = Source::path(dir_ / "nothing.png");
  auto none = stack::stack_images(frames, affine::identities(6), params(2, 4.0f, 3), first.hooks());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::Load);
  EXPECT_TRUE(first.reports.empty());
}

TEST_F(StackFiles, SixteenBitFileFirstMakesASixteenBitFusion) {
  std::vector<Source> frames = {write("a.png", ImageBuf(flat_u16(16, 12, 1000))),
                                Source::array(ImageBuf(flat_u8(16, 12, 100)))};
  auto out = stack::stack_images(frames, affine::identities(2), params(0, 0.0f), {});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->is_u16());
  for (auto v : out->u16()->data) ASSERT_EQ(v, 550);
}

// Such a canvas ends stack_images and slab_images before anything is
// reported or loaded: a first file is judged by its header, so one whose
// pixels cannot be decoded gives the canvas' refusal, not its own error.
// In a process of its own with its address space capped, so that a fusion
// that went ahead would fail at once rather than fill the machine.
TEST_F(StackFiles, ACanvasBeyondTheRoomIsRefusedBeforeAnyFrameIsLoaded) {
  if (!child_mode("canvas_room")) {
    run_child("canvas_room", "", "StackFiles.ACanvasBeyondTheRoomIsRefusedBeforeAnyFrameIsLoaded");
    return;
  }
  const Source cut = write("cut.png", ImageBuf(scene_u8(40, 30)));
  std::filesystem::resize_file(*cut.file(), std::filesystem::file_size(*cut.file()) / 2);
  ASSERT_TRUE(image_source::probe_file(*cut.file()));
  ASSERT_FALSE(image_source::load_file(*cut.file()));
  const Source deep = Source::array(ImageBuf(flat_u16(40, 30, 1000)));
  const Source shallow = Source::array(ImageBuf(flat_u8(40, 30, 10)));
  struct Case {
    const char* name;
    std::vector<Source> frames;
    std::optional<stack::SourceFormat> given;  // as the run and the streamer's finish give it
    std::string refusal;
  };
  const std::string need8 = "Canvas of 4000x3000 pixels needs at least 457.8 MiB of memory to fuse 8-bit frames; ";
  const std::string need16 = "Canvas of 4000x3000 pixels needs at least 457.8 MiB of memory to fuse 16-bit frames; ";
  const Case cases[] = {
      {"file first", {cut, shallow}, std::nullopt, need8},
      {"16-bit array first", {deep, shallow}, std::nullopt, need16},
      {"format given", {cut, deep}, stack::SourceFormat{{40, 30}, 16}, need16},
  };
  cap_address_space(std::size_t{256} << 20);
  for (const Case& c : cases) {
    StackParams p = params(2, 4.0f);
    p.canvas_size = Size{4000, 3000};
    p.source = c.given;
    Recorder stacked, slabbed;
    auto fused = stack::stack_images(c.frames, affine::identities(2), p, stacked.hooks());
    auto slabs = stack::slab_images(c.frames, affine::identities(2), 2, 0, p, false, false, slabbed.hooks());
    ASSERT_FALSE(fused) << c.name;
    ASSERT_FALSE(slabs) << c.name;
    for (const Error* e : {&fused.error(), &slabs.error()}) {
      EXPECT_EQ(e->kind(), Error::Kind::Message) << c.name;
      EXPECT_EQ(e->text().rfind(c.refusal + "this process can use ", 0), 0u) << c.name << ": " << e->text();
    }
    EXPECT_TRUE(stacked.reports.empty()) << c.name;
    EXPECT_TRUE(slabbed.reports.empty()) << c.name;
    EXPECT_TRUE(slabbed.slabs.empty()) << c.name;
  }
}

// Alignment passes on the decodes of the first files, within the budget; the
// fusion takes each in place of decoding the file, so the store ends empty
// and both results are those of a run without it.
TEST_F(StackFiles, AlignmentHandsItsFirstDecodesOnToTheFusion) {
  const std::size_t n = 6, w = 48, h = 32;
  std::vector<Source> frames;
  for (std::size_t i = 0; i < n; ++i) {
    frames.push_back(write("f" + std::to_string(i) + ".png",
                           ImageBuf(scene_u8(w, h, 0.7 * static_cast<double>(i)))));
  }
  const std::size_t frame_bytes = w * h * 3;
  image_source::DecodedFiles store(frames, w, h, 3 * frame_bytes + frame_bytes / 2);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(store.wants(*frames[i].file()), i < 3) << i;

  align::AlignOptions plain;
  auto warps = align::align_images(frames, w, h, n / 2, plain, {});
  ASSERT_TRUE(warps);
  align::AlignOptions handing = plain;
  handing.hand_over = &store;
  auto handed_warps = align::align_images(frames, w, h, n / 2, handing, {});
  ASSERT_TRUE(handed_warps);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ((*handed_warps)[i].values(), (*warps)[i].values()) << i;
    EXPECT_FALSE(store.wants(*frames[i].file())) << i;
  }

  const StackParams p = params(3, 4.0f, 2);
  auto expected = stack::stack_images(frames, *warps, p, {});
  ASSERT_TRUE(expected);
  StackParams taking = p;
  taking.decoded = &store;
  auto fused = stack::stack_images(frames, *warps, taking, {});
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->u8()->data, expected->u8()->data);
  for (const Source& f : frames) EXPECT_EQ(store.take(*f.file()), nullptr);
}

// What the fusion finds in the store stands for the file: a decode that
// differs from the file shows in the result as that frame in memory would.
TEST_F(StackFiles, TheFusionReadsAHandedOverDecodeInPlaceOfTheFile) {
  const std::size_t n = 4, w = 40, h = 30;
  std::vector<Source> frames;
  for (std::size_t i = 0; i < n; ++i) {
    frames.push_back(write("f" + std::to_string(i) + ".png", ImageBuf(scene_u8(w, h, 1.1 * i))));
  }
  const ImageBuf other(scene_u8(w, h, 9.0));
  image_source::DecodedFiles store(frames, w, h, std::size_t{1} << 20);
  store.offer(*frames[1].file(), std::make_shared<const ImageBuf>(other));
  StackParams p = params(2, 4.0f, 2);
  std::vector<Source> swapped = frames;
  swapped[1] = Source::array(other);
  auto expected = stack::stack_images(swapped, affine::identities(n), p, {});
  ASSERT_TRUE(expected);
  p.decoded = &store;
  auto fused = stack::stack_images(frames, affine::identities(n), p, {});
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->u8()->data, expected->u8()->data);
  EXPECT_EQ(store.take(*frames[1].file()), nullptr);
}

// The store holds only the files it was made for, each once, and never more
// than its budget: in-memory frames take no share of it.
TEST(DecodedFiles, KeepsOnlyWantedFilesWithinTheBudget) {
  const auto image = [](std::size_t w) { return std::make_shared<const ImageBuf>(scene_u8(w, 10)); };
  const std::vector<Source> sources = {Source::array(ImageBuf(scene_u8(10, 10))),
                                       Source::path("a.png"), Source::path("b.png"),
                                       Source::path("c.png")};
  image_source::DecodedFiles store(sources, 10, 10, 2 * 300);
  EXPECT_TRUE(store.wants("a.png"));
  EXPECT_TRUE(store.wants("b.png"));
  EXPECT_FALSE(store.wants("c.png"));

  store.offer("c.png", image(10));  // not wanted
  EXPECT_EQ(store.take("c.png"), nullptr);
  store.offer("a.png", image(15));  // 450 of the 600 bytes
  store.offer("a.png", image(10));  // kept once: the first stays
  store.offer("b.png", image(10));  // 300 more would pass the budget
  EXPECT_EQ(store.take("b.png"), nullptr);
  auto a = store.take("a.png");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->u8()->cols, 15u);
  EXPECT_EQ(store.take("a.png"), nullptr);
  // Taking gives its bytes back.
  EXPECT_FALSE(store.wants("a.png"));
  store.offer("b.png", image(10));
  EXPECT_NE(store.take("b.png"), nullptr);
}

TEST(StackDriver, ProgrammingErrorInAJobSurfacesOnTheCaller) {
  // A one-channel frame breaks the colour conversion inside its job.
  std::vector<Source> frames = textured(6, 24, 16);
  frames[4] = Source::array(ImageBuf(U8::zeros(16, 24, 1)));
  Recorder rec;
  EXPECT_THROW((void)stack::stack_images(frames, affine::identities(6), params(2, 4.0f, 3), rec.hooks()),
               ProgrammingError);
  EXPECT_FALSE(rec.saw("Stacking complete"));
  EXPECT_FALSE(rec.saw("Reconstructing pyramid..."));
}

// With one job running at a time, jobs are taken and merged in range order,
// every result is merged and followed by a poll of the stop hook, and the
// runner's buffers, reused from frame to frame and job to job, give what
// fresh ones give: the fusion equals each job's frames added to a Partial of
// its own and the Partials merged in order, to the last bit.
TEST(StackDriver, OneJobAtATimeMergesEveryJobInOrderAsFreshBuffersWould) {
  if (!child_mode("one-runner")) {
    if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is not available";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::string cpus;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      cpus += (taken++ ? "," : "") + std::to_string(cpu);
    }
    if (cpus.find(',') == std::string::npos) GTEST_SKIP() << "needs two processors";
    run_child("one-runner", "taskset -c " + cpus + " ",
              "StackDriver.OneJobAtATimeMergesEveryJobInOrderAsFreshBuffersWould");
    return;
  }
  ASSERT_EQ(pool::thread_count(), 2u);
  ASSERT_EQ(stack::running_jobs(pool::thread_count()), 1u);
  const Size load{61, 43}, canvas{64, 45};
  const std::size_t n = 7, levels = 3;
  // Frames of both depths, one of another size; translations, a rotation
  // (bicubic) and the identity.
  std::vector<Affine> warps;
  for (std::size_t i = 0; i < n; ++i) warps.push_back(Affine::translation(0.4f * i, -0.3f * i + 1.0f));
  warps[2] = Affine{0.9995f, -0.02f, 2.0f, 0.02f, 0.9995f, 0.5f};
  warps[5] = Affine::identity();
  for (unsigned depth : {8u, 16u}) {
    SCOPED_TRACE(depth);
    std::vector<ImageBuf> images;
    for (std::size_t i = 0; i < n; ++i) {
      const U8 img = i == 4 ? scene_u8(80, 56, 1.5 * i) : scene_u8(load.width, load.height, 1.5 * i);
      images.push_back((depth == 16) == (i != 3) ? ImageBuf(widen(img)) : ImageBuf(img));
    }
    const std::vector<Source> sources = sources_of(images);
    StackParams p = params(levels, 4.0f, 3);
    p.canvas_size = canvas;

    stack::Partial merged(levels);
    for (std::size_t start = 0; start < n; start += 3) {
      stack::Partial job(levels);
      for (std::size_t i = start; i < std::min(n, start + 3); ++i) {
        auto f = stack::prepare_frame(sources[i], load, warps[i], canvas, depth, false);
        ASSERT_TRUE(f);
        stack::add_frame(job, std::move(f->colour), std::move(f->lightness), levels, 4.0f);
      }
      stack::merge(merged, std::move(job));
    }
    auto normalised = stack::normalise(std::move(merged));
    ASSERT_TRUE(normalised);
    const ImageBuf expected = stack::to_output(stack::collapse(*normalised), depth);

    Recorder rec;
    auto out = stack::stack_images(sources, warps, p, rec.noting_polls());
    ASSERT_TRUE(out);
    EXPECT_EQ(fused_counts(rec), (std::vector<std::size_t>{3, 6, 7}));
    EXPECT_EQ(polls_after_fused(rec), 3u);
    ASSERT_EQ(out->is_u16(), depth == 16);
    if (depth == 16) {
      EXPECT_EQ(out->u16()->data, expected.u16()->data);
    } else {
      EXPECT_EQ(out->u8()->data, expected.u8()->data);
    }

    // A stop asked for once the second job is merged ends the fusion there.
    Recorder stopped;
    auto interrupted = stack::stack_images(
        sources, warps, p,
        stopped.noting_polls([](const Recorder& seen) { return fused_counts(seen).size() == 2; }));
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(interrupted.error().is_interrupted());
    EXPECT_EQ(fused_counts(stopped), (std::vector<std::size_t>{3, 6}));
    EXPECT_EQ(polls_after_fused(stopped), 2u);
  }
}

// With several jobs running at once (as on larger machines), every job is
// still merged, each followed by a poll of the stop hook; only the merge
// order, and with it the last bit of a few samples, may change.
TEST(StackDriver, SeveralJobsAtATimeMergeEveryJobAndPollAfterEach) {
  const std::size_t n = 10;
  const std::vector<Source> sources = textured(n, 64, 45);
  std::vector<Affine> warps;
  for (std::size_t i = 0; i < n; ++i) warps.push_back(Affine::translation(0.3f * i, 0.2f * i));
  const StackParams p = params(3, 4.0f, 5);
  auto one = stack::stack_images_running(sources, warps, p, {}, 1);
  ASSERT_TRUE(one);
  for (std::size_t running : {2u, 3u, 9u}) {
    SCOPED_TRACE(running);
    Recorder rec;
    auto out = stack::stack_images_running(sources, warps, p, rec.noting_polls(), running);
    ASSERT_TRUE(out);
    const auto counts = fused_counts(rec);
    ASSERT_EQ(counts.size(), 5u);
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], 2 * (i + 1));
    EXPECT_EQ(polls_after_fused(rec), 5u);
    EXPECT_EQ(rec.reports.front().message, "Fusing (5 workers)...");
    ASSERT_EQ(out->u8()->data.size(), one->u8()->data.size());
    for (std::size_t i = 0; i < one->u8()->data.size(); ++i) {
      ASSERT_LE(std::abs(out->u8()->data[i] - one->u8()->data[i]), 1) << "sample " << i;
    }

    Recorder stopped;
    auto interrupted =
        stack::stack_images_running(sources, warps, p, stopped.stopping_after("Fused image "), running);
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(interrupted.error().is_interrupted());
    EXPECT_EQ(fused_counts(stopped).size(), 1u);
    EXPECT_EQ(polls_after_fused(stopped), 1u);
  }
}

// Jobs wait for a pool thread while the caller only receives: with one core
// the pool must still have a thread to run them.
TEST(StackSingleCore, FusionFinishesPinnedToOneCore) {
  if (child_mode("pinned")) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(CPU_COUNT(&set), 1);
    EXPECT_EQ(pool::thread_count(), 1u);
    auto out = stack::stack_images(textured(6, 24, 16), affine::identities(6), params(2, 4.0f, 3), {});
    ASSERT_TRUE(out);
    auto slabs = stack::slab_images(textured(5, 24, 16), affine::identities(5), 2, 0, params(2, 4.0f, 0), false,
                                    true, {});
    ASSERT_TRUE(slabs);
    return;
  }
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is not available";
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
  run_child("pinned", "taskset -c " + std::to_string(cpu) + " ", "StackSingleCore.FusionFinishesPinnedToOneCore");
}

// ---- canvas -------------------------------------------------------------

TEST(StackCanvas, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max();
  const Affine id = Affine::identity();
  struct Case {
    const char* name;
    std::vector<Affine> warps;
    std::size_t w, h;
    bool keep_size, crop;
    std::size_t out_w, out_h;
    std::vector<std::pair<float, float>> translations;  // expected (tx, ty) per warp
  };
  const Case cases[] = {
      {"identities", {id, id, id}, 640, 480, false, false, 640, 480, {{0, 0}, {0, 0}, {0, 0}}},
      {"identities crop", {id, id, id}, 640, 480, false, true, 640, 480, {{0, 0}, {0, 0}, {0, 0}}},
      {"negative shift", {id, Affine::translation(-7.25f, 0)}, 100, 80, false, false, 108, 80, {{7.25f, 0}, {0, 0}}},
      {"negative shift crop", {id, Affine::translation(-7.25f, 0)}, 100, 80, false, true, 93, 80, {{0, 0}, {-7.25f, 0}}},
      {"positive shift", {id, Affine::translation(10.5f, 0)}, 100, 80, false, false, 111, 80, {{0, 0}, {10.5f, 0}}},
      {"touching crop", {id, Affine::translation(100, 0)}, 100, 80, false, true, 200, 80, {{0, 0}, {100, 0}}},
      {"disjoint crop", {id, Affine::translation(0, 90)}, 100, 80, false, true, 100, 170, {{0, 0}, {0, 90}}},
      {"keep size", {id, Affine::translation(-30, 12)}, 100, 80, true, true, 100, 80, {{0, 0}, {-30, 12}}},
      {"empty keep", {}, 640, 480, true, false, 640, 480, {}},
      {"empty", {}, 640, 480, false, true, 1, 1, {}},
      {"nan tx", {id, Affine{1, 0, nan, 0, 1, 5}}, 100, 80, false, false, 100, 85, {{0, 0}, {nan, 5}}},
      {"nan tx alone", {Affine{1, 0, nan, 0, 1, -3}}, 100, 80, false, false, 1, 80, {{nan, 0}}},
      // Frames of no width or height: the box of their corners.
      {"no width", {id, id}, 0, 80, false, false, 1, 80, {{0, 0}, {0, 0}}},
      {"no height", {id, id}, 100, 0, false, false, 100, 1, {{0, 0}, {0, 0}}},
      {"no size", {id, Affine::translation(-7.25f, 0)}, 0, 0, false, false, 8, 1, {{7.25f, 0}, {0, 0}}},
      {"no size keep", {id, Affine::translation(-7.25f, 0)}, 0, 0, true, false, 0, 0, {{0, 0}, {-7.25f, 0}}},
      {"empty no size", {}, 0, 0, false, false, 1, 1, {}},
      {"scale 1000", {id, Affine{1000, 0, 0, 0, 1000, 0}}, 64, 48, false, false, 64000, 48000, {{0, 0}, {0, 0}}},
      // Extents beyond the largest size are the largest size, which the fusion refuses.
      {"scale 1e30", {id, Affine{1e30f, 0, 0, 0, 1, 0}}, 100, 80, false, false, kLargest, 80, {{0, 0}, {0, 0}}},
      {"infinite tx", {id, Affine{1, 0, inf, 0, 1, 0}}, 100, 80, false, false, kLargest, 80, {{0, 0}, {inf, 0}}},
  };
  for (const Case& c : cases) {
    const stack::Canvas canvas = stack::compute_canvas(c.warps, c.w, c.h, c.keep_size, c.crop);
    EXPECT_EQ(canvas.width, c.out_w) << c.name;
    EXPECT_EQ(canvas.height, c.out_h) << c.name;
    ASSERT_EQ(canvas.warps.size(), c.warps.size()) << c.name;
    for (std::size_t i = 0; i < c.warps.size(); ++i) {
      const auto [tx, ty] = c.translations[i];
      if (std::isnan(tx)) {
        EXPECT_TRUE(std::isnan(canvas.warps[i].tx)) << c.name;
      } else {
        EXPECT_EQ(canvas.warps[i].tx, tx) << c.name << " warp " << i;
      }
      EXPECT_EQ(canvas.warps[i].ty, ty) << c.name << " warp " << i;
      EXPECT_EQ(canvas.warps[i].a, c.warps[i].a);
      EXPECT_EQ(canvas.warps[i].d, c.warps[i].d);
    }
  }
  // A rotation: the bounding box of the turned corners.
  const float s = std::sin(0.5f), co = std::cos(0.5f);
  const auto turned = stack::compute_canvas(std::vector<Affine>{{co, -s, 0, s, co, 0}}, 100, 50, false, false);
  EXPECT_EQ(turned.width, static_cast<std::size_t>(std::ceil(100 * co + 50 * s)));
  EXPECT_EQ(turned.height, static_cast<std::size_t>(std::ceil(100 * s + 50 * co)));
  EXPECT_FLOAT_EQ(turned.warps[0].tx, 50 * s);
}

// ---- slabs --------------------------------------------------------------

TEST(StackSlabs, Ranges) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::size_t n, size, overlap;
    R ranges;
  };
  const Case cases[] = {
      {10, 4, 1, {{0, 4}, {3, 7}, {6, 10}}},
      {11, 4, 1, {{0, 4}, {3, 7}, {6, 10}, {9, 11}}},
      {9, 3, 0, {{0, 3}, {3, 6}, {6, 9}}},
      {6, 3, 5, {{0, 3}, {1, 4}, {2, 5}, {3, 6}}},
      {6, 3, 3, {{0, 3}, {1, 4}, {2, 5}, {3, 6}}},
      {12, 5, 2, {{0, 5}, {3, 8}, {6, 11}, {9, 12}}},
      {5, 8, 0, {{0, 5}}},
      {8, 8, 2, {{0, 8}}},
      {9, 8, 0, {{0, 8}, {8, 9}}},
  };
  for (const Case& c : cases) EXPECT_EQ(stack::slab_ranges(c.n, c.size, c.overlap), c.ranges) << c.n << " " << c.size << " " << c.overlap;
  EXPECT_EQ(stack::slab_ranges(30, 4, 0).size(), 8u);
}

TEST(StackSlabs, ProgressOnSlabAndFinalFusion) {
  // Every frame has a warp of its own, so a slab fused with another slab's
  // warps shows.
  const std::vector<Source> frames = textured(12, 24, 16);
  std::vector<Affine> warps;
  for (std::size_t i = 0; i < 12; ++i) {
    warps.push_back(Affine::translation(0.75f * static_cast<float>(i % 4), -0.5f * static_cast<float>(i % 3)));
  }
  Recorder rec;
  Hooks hooks = rec.hooks();
  std::vector<ImageBuf> slab_images;
  hooks.on_slab = [&](std::string_view name, const ImageBuf& img) {
    rec.slabs.emplace_back(name);
    slab_images.push_back(img);
  };
  auto out = stack::slab_images(frames, warps, 5, 2, params(2, 4.0f), false, false, hooks);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->image());
  EXPECT_EQ(out->image()->image.size(), (Size{24, 16}));
  EXPECT_EQ(rec.slabs, (std::vector<std::string>{"slab_1_001", "slab_1_002", "slab_1_003", "slab_1_004"}));
  // Frames 1-5, 4-8, 7-11 and 10-12 with their warps; then the four slab
  // images, in place.
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 5}, {3, 8}, {6, 11}, {9, 12}};
  ASSERT_EQ(slab_images.size(), std::size(ranges));
  std::vector<ImageBuf> expected;
  for (const auto& [s, e] : ranges) {
    auto slab = stack::stack_images(std::span(frames).subspan(s, e - s), std::span(warps).subspan(s, e - s),
                                    params(2, 4.0f), {});
    ASSERT_TRUE(slab);
    EXPECT_EQ(slab_images[expected.size()].u8()->data, slab->u8()->data) << "slab " << expected.size() + 1;
    expected.push_back(std::move(*slab));
  }
  auto whole = stack::stack_images(sources_of(expected), affine::identities(4), params(2, 4.0f), {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(out->image()->image.u8()->data, whole->u8()->data);
  const std::vector<std::tuple<double, Stage, std::string>> head = {
      {0.0, Stage::Slabbing, "Layer 1: 4 slabs from 12 images"},
      {0.0, Stage::Slabbing, "Stacking slab_1_001 (images 1\u20135)"},
      {0.25, Stage::Slabbing, "Stacking slab_1_002 (images 4\u20138)"},
      {0.5, Stage::Slabbing, "Stacking slab_1_003 (images 7\u201311)"},
      {0.75, Stage::Slabbing, "Stacking slab_1_004 (images 10\u201312)"},
      {1.0, Stage::Slabbing, "Layer 1 complete"},
      {0.0, Stage::Stacking, "Fusing (2 workers)..."},
  };
  ASSERT_GT(rec.reports.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(rec.reports[i].fraction, std::get<0>(head[i])) << i;
    EXPECT_EQ(rec.reports[i].stage, std::get<1>(head[i])) << i;
    EXPECT_EQ(rec.reports[i].message, std::get<2>(head[i])) << i;
  }
  EXPECT_EQ(fused_counts(rec).back(), 4u);  // the final fusion of the four slab images
  EXPECT_EQ(rec.reports.back().message, "Stacking complete");
}

TEST(StackSlabs, OneSlabNeedsNoFurtherFusion) {
  for (bool only : {false, true}) {
    Recorder rec;
    auto out = stack::slab_images(textured(5, 24, 16), affine::identities(5), 8, 0, params(2, 4.0f), only, false,
                                  rec.hooks());
    ASSERT_TRUE(out);
    EXPECT_EQ(rec.slabs, std::vector<std::string>{"slab_1_001"});
    EXPECT_EQ(rec.messages(), (std::vector<std::string>{"Layer 1: 1 slabs from 5 images",
                                                        "Stacking slab_1_001 (images 1\u20135)", "Layer 1 complete"}));
    auto all = stack::stack_images(textured(5, 24, 16), affine::identities(5), params(2, 4.0f), {});
    ASSERT_TRUE(all);
    if (only) {
      ASSERT_TRUE(out->slabs());
      ASSERT_EQ(out->slabs()->images.size(), 1u);
      EXPECT_EQ(out->slabs()->images[0].u8()->data, all->u8()->data);
    } else {
      ASSERT_TRUE(out->image());
      EXPECT_EQ(out->image()->image.u8()->data, all->u8()->data);
    }
  }
}

TEST(StackSlabs, LayersRecursiveAndOnlySlab) {
  struct Case {
    bool only, recursive;
    std::vector<std::string> slabs;
    std::size_t final_fused;  // frames of the final fusion, 0 when none
  };
  std::vector<std::string> layer1;
  for (int i = 1; i <= 8; ++i) layer1.push_back("slab_1_00" + std::to_string(i));
  std::vector<std::string> layered = layer1;
  layered.push_back("slab_2_001");
  layered.push_back("slab_2_002");
  for (const Case& c : {Case{false, true, layered, 2}, Case{false, false, layer1, 8}, Case{true, true, layer1, 0}}) {
    Recorder rec;
    auto out = stack::slab_images(textured(30, 20, 12), affine::identities(30), 4, 0, params(2, 4.0f), c.only,
                                  c.recursive, rec.hooks());
    ASSERT_TRUE(out);
    EXPECT_EQ(rec.slabs, c.slabs);
    EXPECT_EQ(rec.saw("Layer 2: 2 slabs from 8 images"), c.recursive && !c.only);
    if (c.final_fused == 0) {
      ASSERT_TRUE(out->slabs());
      EXPECT_EQ(out->slabs()->images.size(), 8u);
      EXPECT_TRUE(fused_counts(rec).empty());
    } else {
      ASSERT_TRUE(out->image());
      EXPECT_EQ(out->image()->image.size(), (Size{20, 12}));
      EXPECT_EQ(fused_counts(rec).back(), c.final_fused);
    }
  }
}

TEST(StackSlabs, StopDuringTheThirdSlab) {
  Recorder rec;
  Hooks h = rec.hooks();
  h.stop = [&] { return rec.saw("Stacking slab_1_003 (images 7\u20139)"); };
  auto out = stack::slab_images(textured(12, 20, 12), affine::identities(12), 3, 0, params(2, 4.0f), false, false, h);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_interrupted());
  EXPECT_EQ(rec.slabs, (std::vector<std::string>{"slab_1_001", "slab_1_002"}));
  EXPECT_FALSE(rec.saw("Layer 1 complete"));
}

// The stop hook is asked again once a slab has been handed out: a request
// made while on_slab receives slab k ends the call before slab k + 1 is begun
// (or, after a layer's last slab, before the layer is reported complete).
TEST(StackSlabs, StopIsAskedAfterEverySlab) {
  struct Case {
    std::size_t stop_at;  // the slab whose delivery raises the request
    std::string not_begun;
  } cases[] = {{2, "Stacking slab_1_003 (images 7\u20139)"}, {4, "Layer 1 complete"}};
  for (const Case& c : cases) {
    Recorder rec;
    Hooks h = rec.hooks();
    bool requested = false;
    h.on_slab = [&](std::string_view name, const ImageBuf&) {
      rec.slabs.emplace_back(name);
      requested = rec.slabs.size() == c.stop_at;
    };
    h.stop = [&] { return requested; };
    auto out = stack::slab_images(textured(12, 20, 12), affine::identities(12), 3, 0, params(2, 4.0f), false, false, h);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_interrupted());
    EXPECT_EQ(rec.slabs.size(), c.stop_at);
    EXPECT_FALSE(rec.saw(c.not_begun)) << c.stop_at;
    EXPECT_TRUE(fused_counts(rec).empty());  // slab fusions report nothing; no final fusion began
  }
}

TEST_F(StackFiles, SlabFusionErrorEndsTheCall) {
  std::vector<Source> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(write("f" + std::to_string(i) + ".png", ImageBuf(scene_u8(20, 12, i))));
  frames[4] = Source::path(dir_ / "gone.png");
  Recorder rec;
  auto out = stack::slab_images(frames, affine::identities(6), 3, 0, params(2, 4.0f), false, false, rec.hooks());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Error::Kind::Load);
  EXPECT_EQ(rec.slabs, std::vector<std::string>{"slab_1_001"});
  EXPECT_FALSE(rec.saw("Layer 1 complete"));
}

// Slabs of a stack whose frames differ in size and depth: every slab loads its
// frames at the first frame's size and fuses at its depth, so a slab starting
// at a larger 16-bit frame lands exactly where the others do.
TEST(StackSlabs, EverySlabUsesTheStackFormat) {
  const U8 view = scene_u8(64, 48);
  std::vector<Source> frames = sources_of({ImageBuf(view), ImageBuf(view), ImageBuf(widen(scene_u8(128, 96))),
                                           ImageBuf(view), ImageBuf(view)});
  std::vector<ImageBuf> slab_images;
  Hooks h;
  h.on_slab = [&](std::string_view, const ImageBuf& img) { slab_images.push_back(img); };
  for (bool with_canvas : {false, true}) {
    slab_images.clear();
    StackParams p = params(3, 4.0f);
    if (with_canvas) p.canvas_size = Size{64, 48};
    auto out = stack::slab_images(frames, affine::identities(5), 2, 0, p, false, false, h);
    ASSERT_TRUE(out);
    ASSERT_EQ(slab_images.size(), 3u);
    for (const ImageBuf& img : slab_images) {
      ASSERT_FALSE(img.is_u16());
      ASSERT_EQ(img.size(), (Size{64, 48}));
      EXPECT_LE(mean_abs_diff(*img.u8(), view), 3.0);
    }
    ASSERT_TRUE(out->image());
    ASSERT_FALSE(out->image()->image.is_u16());
    EXPECT_LE(mean_abs_diff(*out->image()->image.u8(), view), 3.0);
  }
}
