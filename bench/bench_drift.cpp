// Measures how far registration drifts along a long focus stack whose true
// geometry is known, and what that costs the fused image.
//
//   bench_drift [--frames N] [--size WxH] [--modes chained,full,global]
//               [--stack photo|band] [--blur B] [--fuse] [--seed S]
//
// The stack: focus breathing of 0.05 % per frame about the centre, random
// shake of up to 3 px and rotations of up to 0.15 degrees, each frame focused
// at another depth, reference in the middle. Defaults: 40 frames of
// 4000x2500. Two scenes:
//   photo (default)  laid out like a photograph (textured regions at several
//                    scales, smooth surfaces, hard-edged objects) with a depth
//                    that varies smoothly across it; each frame is sharp over
//                    about two frames' depth and blurred beyond by B (0.05)
//                    pixels at the working size per frame of focus distance,
//                    so that far frames still share detail with the reference.
//   band             a multi-scale texture whose depth runs down the frame: a
//                    narrow sharp band sweeping down, blurred by B (0.25)
//                    working-size pixels per frame away, by at most 3.
//
// For every mode it prints the mean (and spread) of the pairwise errors, for
// the links after the reference (forward) and before it (backward)
// separately: the centre's displacement in x and y, the x- and y-scale and the
// rotation of the estimated pair warp against the true one; then the worst
// frame-corner error over the stack and that of the two end frames. With
// --fuse it also fuses the stack (chained and global) and prints the PSNR of
// the result against the sharp reference frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "align.hpp"
#include "config.hpp"
#include "pool.hpp"
#include "tests/synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::synthetic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMargin = 96.0;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Stack {
  std::size_t width = 0, height = 0, reference = 0;
  std::vector<Map> to_texture;
  std::vector<std::shared_ptr<const ImageBuf>> frames;
  Img<std::uint8_t> sharp_reference;

  std::size_t size() const { return frames.size(); }
  // The true warp from frame i's pixels to frame j's.
  Map truth(std::size_t i, std::size_t j) const {
    return to_texture[i].then(to_texture[j].inverse());
  }
};

// How the stack is drawn (see the top of the file).
struct Drawing {
  std::string kind = "photo";
  // Blur growth per frame of focus distance beyond the sharp zone, in pixels
  // at the default working size (long side 1024); negative for the kind's
  // default.
  double blur = -1.0;
};

Stack make_stack(std::size_t n, std::size_t width, std::size_t height, std::uint64_t seed,
                 const Drawing& drawing) {
  Stack s;
  s.width = width;
  s.height = height;
  s.reference = n / 2;
  // One pixel at the default working size (long side 1024).
  const double unit = static_cast<double>(std::max(width, height)) / 1024.0;
  const bool photo = drawing.kind == "photo";
  // Grain down to a frame pixel, as in a photograph.
  const std::size_t margin = static_cast<std::size_t>(kMargin);
  const Scene sc = photo ? photo_scene(width, height, margin, std::max(1.0, 0.25 * unit), seed)
                         : layered_scene(width, height, margin, std::max(1.0, 0.25 * unit), seed);
  Rng rng(seed * 7919 + 1);
  std::vector<Pose> poses(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i) - static_cast<double>(s.reference);
    // Breathing about the centre, shake, a little rotation.
    const double breathing = std::pow(1.0005, k) - 1.0;
    poses[i] = Pose{0.15 * (2.0 * rng.uniform() - 1.0), breathing, breathing, 0.0,
                    3.0 * (2.0 * rng.uniform() - 1.0), 3.0 * (2.0 * rng.uniform() - 1.0)};
    s.to_texture.push_back(frame_to_texture(poses[i], width, height, kMargin));
  }
  // Focus sweeps the depth from 0 to 1, one step per frame.
  const double step = 1.0 / static_cast<double>(n);
  Focus focus;
  if (photo) {
    // Sharp within a frame's step either side; beyond, blurred by `blur`
    // working-size pixels per step, by at most 2. With 0.05, global
    // alignment ends at 0.10 to 0.17 px at the worst corner (seeds 5 to 7).
    const double blur = drawing.blur >= 0.0 ? drawing.blur : 0.05;
    focus = Focus{0.0, blur * unit / step, 2.0 * unit, step};
  } else {
    // Blurred by half a working-size pixel two frames away, by at most 3.
    const double blur = drawing.blur >= 0.0 ? drawing.blur : 0.25;
    focus = Focus{0.0, blur * unit / step, 3.0 * unit, 0.0};
  }
  std::vector<ImageBuf> built = pool::parallel_map<ImageBuf>(n, [&](std::size_t i) {
    Focus at = focus;
    at.depth = (static_cast<double>(i) + 0.5) * step;
    return to_rgb(render_focused(sc, s.to_texture[i], width, height, kMargin, at, 1.0, seed + i));
  });
  for (auto& f : built) s.frames.push_back(std::make_shared<const ImageBuf>(std::move(f)));
  s.sharp_reference = render(sc, s.to_texture[s.reference], width, height);
  return s;
}

struct Stats {
  double sum = 0, sq = 0;
  std::size_t n = 0;
  void add(double v) {
    sum += v;
    sq += v * v;
    ++n;
  }
  double mean() const { return n ? sum / static_cast<double>(n) : 0.0; }
  double sd() const {
    if (n < 2) return 0.0;
    const double m = mean();
    return std::sqrt(std::max(sq / static_cast<double>(n) - m * m, 0.0));
  }
};

// Errors of an estimated pair warp (frame i -> frame j) against the truth:
// E = est o truth^-1 maps frame j onto itself and is the identity when right.
struct PairError {
  Stats dx, dy, sx, sy, rot;
  void add(const Map& est, const Map& truth, double cx, double cy) {
    const Map e = truth.inverse().then(est);
    double x, y;
    e.apply(cx, cy, x, y);
    dx.add(x - cx);
    dy.add(y - cy);
    sx.add(e.a - 1.0);
    sy.add(e.d - 1.0);
    rot.add((e.c - e.b) / 2.0);
  }
  void print(const char* what) const {
    std::printf(
        "  %-9s %2zu links  x %+7.4f (%6.4f) px  y %+7.4f (%6.4f) px  x-scale %+6.1f (%5.1f)e-6  "
        "y-scale %+6.1f (%5.1f)e-6  rotation %+6.1f (%5.1f)e-6\n",
        what, dx.n, dx.mean(), dx.sd(), dy.mean(), dy.sd(), 1e6 * sx.mean(), 1e6 * sx.sd(),
        1e6 * sy.mean(), 1e6 * sy.sd(), 1e6 * rot.mean(), 1e6 * rot.sd());
  }
};

std::vector<Source> sources_of(const Stack& s) {
  std::vector<Source> out;
  for (const auto& f : s.frames) out.push_back(Source::array(f));
  return out;
}

void measure(const Stack& s, const char* mode) {
  align::AlignOptions options;
  options.min_shift = 0.0f;
  options.global_align = std::strcmp(mode, "global") == 0;
  options.full_res = std::strcmp(mode, "full") == 0;
  const auto t0 = Clock::now();
  auto warps = align::align_images(sources_of(s), s.width, s.height, s.reference, options, Hooks{});
  const double secs = seconds_since(t0);
  if (!warps) {
    std::printf("%s: error: %s\n", mode, warps.error().text().c_str());
    return;
  }
  const double cx = (static_cast<double>(s.width) - 1.0) / 2.0;
  const double cy = (static_cast<double>(s.height) - 1.0) / 2.0;
  PairError forward, backward;
  double worst = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == s.reference) continue;
    const Map w = Map::from((*warps)[i]);
    worst = std::max(worst, corner_error(w, s.truth(i, s.reference), s.width, s.height));
    // A link's own warp: chained, onto the neighbour nearer the reference;
    // global, onto the reference itself.
    const std::size_t j = options.global_align ? s.reference : (i > s.reference ? i - 1 : i + 1);
    const Map link = w.then(Map::from((*warps)[j]).inverse());
    (i > s.reference ? forward : backward).add(link, s.truth(i, j), cx, cy);
  }
  const std::size_t last = s.size() - 1;
  std::printf("%-8s %6.1f s  worst corner %.3f px  (first frame %.3f, last frame %.3f)\n", mode,
              secs, worst,
              corner_error(Map::from((*warps)[0]), s.truth(0, s.reference), s.width, s.height),
              corner_error(Map::from((*warps)[last]), s.truth(last, s.reference), s.width,
                           s.height));
  forward.print("forward");
  backward.print("backward");
}

// PSNR of the fused image against the sharp reference frame, over the frame
// less a border of 3 % (where frames leave the canvas).
void fuse(const Stack& s, bool global) {
  config::FocusStackConfig cfg;
  config::Buffers buffers;
  buffers.images = s.frames;
  cfg.images = std::move(buffers);
  cfg.keep_size = true;
  cfg.min_shift = 0.0f;
  cfg.global_align = global;
  const auto t0 = Clock::now();
  auto result = config::run(cfg, Hooks{});
  const double secs = seconds_since(t0);
  if (!result || !result->image) {
    std::printf("fuse: error: %s\n", result ? "no image" : result.error().text().c_str());
    return;
  }
  const Img<std::uint8_t>* img = result->image->u8();
  if (!img) {
    std::printf("fuse: unexpected depth\n");
    return;
  }
  const std::size_t bx = s.width * 3 / 100, by = s.height * 3 / 100;
  double se = 0.0;
  std::size_t count = 0;
  for (std::size_t y = by; y < s.height - by; ++y) {
    for (std::size_t x = bx; x < s.width - bx; ++x) {
      const double d = static_cast<double>(img->data[(y * s.width + x) * img->channels]) -
                       static_cast<double>(s.sharp_reference.data[y * s.width + x]);
      se += d * d;
      ++count;
    }
  }
  const double mse = se / static_cast<double>(count);
  std::printf("fused %-8s %6.1f s  PSNR %.3f dB\n", global ? "global" : "chained", secs,
              10.0 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 40, width = 4000, height = 2500;
  std::uint64_t seed = 5;
  std::string modes = "chained,full,global";
  bool fusion = false;
  Drawing drawing;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      n = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%zux%zu", &width, &height) != 2) {
        std::fprintf(stderr, "--size wants WxH\n");
        return 2;
      }
    } else if (arg == "--modes" && i + 1 < argc) {
      modes = argv[++i];
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--stack" && i + 1 < argc) {
      drawing.kind = argv[++i];
      if (drawing.kind != "photo" && drawing.kind != "band") {
        std::fprintf(stderr, "--stack wants photo or band\n");
        return 2;
      }
    } else if (arg == "--blur" && i + 1 < argc) {
      drawing.blur = std::strtod(argv[++i], nullptr);
    } else if (arg == "--fuse") {
      fusion = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_drift [--frames N] [--size WxH] [--modes chained,full,global] "
                   "[--stack photo|band] [--blur B] [--fuse] [--seed S]\n");
      return 2;
    }
  }
  if (n < 2) {
    std::fprintf(stderr, "need at least two frames\n");
    return 2;
  }
  const auto t0 = Clock::now();
  const Stack s = make_stack(n, width, height, seed, drawing);
  std::printf("%zu frames of %zux%zu, reference %zu, made in %.1f s, pool threads %zu\n", n, width,
              height, s.reference, seconds_since(t0), pool::thread_count());
  std::size_t start = 0;
  while (start <= modes.size()) {
    const std::size_t end = std::min(modes.find(',', start), modes.size());
    const std::string mode = modes.substr(start, end - start);
    if (mode == "chained" || mode == "full" || mode == "global") {
      measure(s, mode.c_str());
    } else if (!mode.empty()) {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    start = end + 1;
  }
  if (fusion) {
    fuse(s, false);
    fuse(s, true);
  }
  return 0;
}
