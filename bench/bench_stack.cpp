// Times one fusion of a synthetic focus stack and reports its peak memory.
//
//   bench_stack FRAMES WIDTH HEIGHT [--depth 8|16] [--workers N] [--levels N]
//               [--files DIR]
//
// Frames are generated in memory (or written to DIR and fused from there with
// --files). Each frame is sharp in its own band of rows and blurred elsewhere,
// and is shifted by a fraction of a pixel so that every frame is warped.
// The peak resident memory is the process's high-water mark over the fusion;
// the high-water mark is reset just before it (Linux clear_refs), so "fusion
// peak - before" is the memory the fusion itself added.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cv.hpp"
#include "memory.hpp"
#include "image_source.hpp"
#include "pool.hpp"
#include "pyramid.hpp"
#include "stack.hpp"

using namespace tessaplane_core;

namespace {


// A deterministic detailed texture in 0..255.
Img<float> texture(std::size_t w, std::size_t h) {
  Img<float> t = Img<float>::zeros(h, w, 3);
  std::uint32_t s = 12345;
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t k = 0; k < 3; ++k) {
        s = s * 1664525u + 1013904223u;
        const float noise = static_cast<float>(s >> 24);
        const float wave = 64.0f * static_cast<float>(((c / 16 + r / 16 + k) % 2));
        t.at(r, c, k) = 0.5f * noise + wave + 32.0f;
      }
    }
  }
  return t;
}

ImageBuf frame(const Img<float>& sharp, const Img<float>& blurred, std::size_t i, std::size_t n,
               unsigned depth) {
  const std::size_t h = sharp.rows, w = sharp.cols;
  const std::size_t band0 = h * i / n, band1 = h * (i + 1) / n;
  auto value = [&](std::size_t r, std::size_t idx) {
    return (r >= band0 && r < band1) ? sharp.data[idx] : blurred.data[idx];
  };
  if (depth == 16) {
    Img<std::uint16_t> out = Img<std::uint16_t>::zeros(h, w, 3);
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t j = r * w * 3; j < (r + 1) * w * 3; ++j)
        out.data[j] = static_cast<std::uint16_t>(value(r, j) * 257.0f);
    return ImageBuf(std::move(out));
  }
  Img<std::uint8_t> out = Img<std::uint8_t>::zeros(h, w, 3);
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t j = r * w * 3; j < (r + 1) * w * 3; ++j)
      out.data[j] = static_cast<std::uint8_t>(value(r, j));
  return ImageBuf(std::move(out));
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_stack FRAMES WIDTH HEIGHT [--depth 8|16] [--workers N] [--levels N] "
               "[--files DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::size_t w = std::strtoull(argv[2], nullptr, 10);
  const std::size_t h = std::strtoull(argv[3], nullptr, 10);
  unsigned depth = 8;
  std::size_t workers = 0;
  long levels = -1;
  std::string files;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--depth") depth = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--workers") workers = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--levels") levels = std::atol(argv[++i]);
    else if (a == "--files") files = argv[++i];
    else return usage();
  }
  if (n < 1 || w < 1 || h < 1 || (depth != 8 && depth != 16)) return usage();

  std::vector<Source> sources;
  {
    const Img<float> sharp = texture(w, h);
    const Img<float> blurred = tessaplane_core::cv::box_filter(sharp, 9, 9, tessaplane_core::cv::Border::Reflect);
    for (std::size_t i = 0; i < n; ++i) {
      ImageBuf img = frame(sharp, blurred, i, n, depth);
      if (files.empty()) {
        sources.push_back(Source::array(std::move(img)));
        continue;
      }
      std::filesystem::create_directories(files);
      char name[32];
      std::snprintf(name, sizeof name, "frame_%04zu.tif", i);
      const auto path = std::filesystem::path(files) / name;
      auto saved = image_source::save_image(img, path, 95);
      if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().text().c_str());
        return 1;
      }
      sources.push_back(Source::path(path));
    }
  }
  std::vector<Affine> warps;
  for (std::size_t i = 0; i < n; ++i) {
    warps.push_back(Affine::translation(0.25f * static_cast<float>(i % 4), -0.2f * static_cast<float>(i % 3)));
  }

  stack::StackParams params;
  params.canvas_size = Size{w, h};
  params.levels = levels >= 0 ? static_cast<std::size_t>(levels) : pyramid::auto_levels(std::min(w, h));
  params.workers = workers;
  params.sharpness = 4.0f;
  const std::size_t used_workers =
      stack::worker_count(workers, {w, h}, depth, n, pool::online_processors(), stack::memory_room());

  const double before = bench::status_mib("VmRSS:");
  const bool reset = bench::reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = stack::stack_images(sources, warps, params, {});
  const auto t1 = std::chrono::steady_clock::now();
  const double peak = bench::status_mib("VmHWM:");
  if (!out) {
    std::fprintf(stderr, "fusion failed: %s\n", out.error().text().c_str());
    return 1;
  }
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("frames %zu  size %zux%zu  depth %u  levels %zu  workers %zu  source %s\n", n, w, h, depth,
              params.levels, used_workers, files.empty() ? "memory" : "files");
  std::printf("wall %.3f s  (%.1f ms/frame)\n", secs, secs * 1000.0 / static_cast<double>(n));
  std::printf("peak RSS %.1f MiB%s  before fusion %.1f MiB  fusion added %.1f MiB\n", peak,
              reset ? "" : " (since start: high-water mark not reset)", before, peak - before);
  if (!files.empty()) std::filesystem::remove_all(files);
  return 0;
}
