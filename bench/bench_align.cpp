// Aligns synthetic stacks of known geometry and prints the wall time per
// frame and the peak resident memory of the alignment.
//
//   bench_align [--files DIR]
//
// With --files the frames are also written as JPEG files to DIR and aligned
// from there, so that decoding is part of the measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "align.hpp"
#include "memory.hpp"
#include "image_source.hpp"
#include "pool.hpp"
#include "tests/synthetic_frames.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::synthetic;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the seconds elapsed since t on the steady clock, as a double so that millisecond timings
// keep their fraction.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Set {
  const char* name;
  std::size_t width, height, frames;
};

// Appends one truth map per frame to truth_maps, in step with the returned sources, so index i of
// both describes the same frame. The texture blur scales with the long side: 4000x2250 gives sigma
// 1.5 * 4000 / 1024 ≈ 5.86 px.
std::vector<Source> make_frames(const Set& set, std::vector<Map>& truth_maps) {
  // Texture detail of about 1.5 px at the ECC working size (long side 1024).
  const double sigma = 1.5 * static_cast<double>(std::max(set.width, set.height)) / 1024.0;
  const Scene sc = scene(set.width, set.height, 64, sigma, 99, 1);
  std::vector<Source> sources;
  for (std::size_t i = 0; i < set.frames; ++i) {
    // A slow drift with a little rotation and breathing, as in a focus stack.
    const double t = static_cast<double>(i) - static_cast<double>(set.frames) / 2.0;
    const Pose p{0.01 * t, 0.0004 * t, 0.0004 * t, 0.0, 1.5 * t, -0.8 * t};
    truth_maps.push_back(frame_to_texture(p, set.width, set.height, 64));
    sources.push_back(Source::array(to_rgb(render(sc, truth_maps.back(), set.width, set.height))));
  }
  return sources;
}

void run(const Set& set, const std::vector<Source>& sources, const std::vector<Map>& truth_maps,
         const char* from, bool global) {
  align::AlignOptions options;
  options.global_align = global;
  options.min_shift = 0.0f;
  // The middle frame is the reference: frame 4 of 9, frame 20 of 40.
  const std::size_t reference = set.frames / 2;
  std::vector<double> report_times;
  Hooks hooks;
  const auto start = Clock::now();
  // Each progress report stores its time since start; the reports come only during align_images
  // below, while report_times is still alive.
  hooks.progress = [&](double, Stage, std::string_view) {
    report_times.push_back(seconds_since(start));
  };

  const double rss_before = bench::status_mib("VmRSS:");
  // Lets the peak read after alignment cover the alignment alone; if the kernel refuses the reset,
  // it covers the whole process so far.
  bench::reset_peak();
  const auto t0 = Clock::now();
  auto warps = align::align_images(sources, set.width, set.height, reference, options, hooks);
  const double wall = seconds_since(t0);
  const double peak = bench::status_mib("VmHWM:");
  if (!warps) {
    std::printf("%s: error: %s\n", set.name, warps.error().text().c_str());
    return;
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < set.frames; ++i) {
    // The true warp from frame i onto the reference: frame i to texture, then texture back to the
    // reference frame. This is the same direction as warps[i].
    const Map truth = truth_maps[i].then(truth_maps[reference].inverse());
    worst = std::max(worst, corner_error(Map::from((*warps)[i]), truth, set.width, set.height));
  }
  // With no reports, the whole wall time counts as the first stage. The per-pair time is the mean
  // gap between reports: reports at 1.0, 1.2 and 1.4 s give (1.4 - 1.0) / 2 = 0.2 s.
  const double first = report_times.empty() ? wall : report_times.front();
  const double registration = report_times.size() > 1
                                  ? (report_times.back() - report_times.front()) /
                                        static_cast<double>(report_times.size() - 1)
                                  : 0.0;
  std::printf(
      "%-22s %-7s %-8s total %7.3f s  per frame %6.1f ms  (load+prepare+first pair %6.3f s, "
      "per pair %5.1f ms)  RSS before %6.0f MiB, peak %6.0f MiB  worst corner error %.3f px\n",
      set.name, from, global ? "global" : "chained", wall,
      1000.0 * wall / static_cast<double>(set.frames), first, 1000.0 * registration, rss_before,
      peak, worst);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    // A trailing --files with no directory after it is ignored.
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) dir = argv[++i];
  }
  std::printf("pool threads: %zu\n", pool::thread_count());
  const Set sets[] = {{"9 x 1600x1000", 1600, 1000, 9}, {"40 x 4000x2250", 4000, 2250, 40}};
  for (const Set& set : sets) {
    std::vector<Map> truth_maps;
    std::vector<Source> sources = make_frames(set, truth_maps);
    // Both modes reuse the same frames and truth maps, so chained and global are compared on
    // identical input.
    for (bool global : {false, true}) run(set, sources, truth_maps, "memory", global);
    if (dir) {
      std::vector<Source> files;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        // Names carry the width and index, so the two sets do not overwrite each other's files.
        const std::string path = std::string(dir) + "/bench_" + std::to_string(set.width) + "_" +
                                 std::to_string(i) + ".jpg";
        auto saved = image_source::save_image(*sources[i].image(), path, 95);
        if (!saved) {
          std::printf("could not write %s: %s\n", path.c_str(), saved.error().text().c_str());
          return 1;
        }
        files.push_back(Source::path(path));
      }
      // The in-memory sources are dropped before the file run, so the files list is its only
      // input.
      sources.clear();
      run(set, files, truth_maps, "files", false);
    }
  }
  return 0;
}
