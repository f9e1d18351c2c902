// Times one whole run (alignment and fusion) over in-memory frames and reports
// its peak memory, to show that a run holds about one copy of the frames.
//
//   bench_run FRAMES WIDTH HEIGHT
//
// Peak memory is the process's high-water mark; "frames" is what the input
// frames themselves occupy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "memory.hpp"
#include "cv.hpp"

using namespace tessaplane_core;

namespace {

// A detailed texture, sharp in band i of n and blurred elsewhere, shifted by
// i pixels so that alignment has something to find.
std::shared_ptr<const ImageBuf> frame(const Img<float>& sharp, const Img<float>& soft,
                                      std::size_t i, std::size_t n) {
  const std::size_t h = sharp.rows, w = sharp.cols;
  Img<std::uint8_t> out = Img<std::uint8_t>::zeros(h, w, 3);
  for (std::size_t r = 0; r < h; ++r) {
    const bool in_band = r * n / h == i;
    const std::size_t sr = std::min(h - 1, r + i);
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t sc = std::min(w - 1, c + i);
      for (std::size_t k = 0; k < 3; ++k) {
        const float v = (in_band ? sharp : soft).at(sr, sc, k);
        out.at(r, c, k) = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return std::make_shared<const ImageBuf>(std::move(out));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_run FRAMES WIDTH HEIGHT\n");
    return 2;
  }
  const std::size_t n = std::strtoul(argv[1], nullptr, 10);
  const std::size_t w = std::strtoul(argv[2], nullptr, 10);
  const std::size_t h = std::strtoul(argv[3], nullptr, 10);

  config::Buffers buffers;
  {
    Img<float> sharp = Img<float>::zeros(h, w, 3);
    std::uint32_t s = 987654321u;
    for (auto& v : sharp.data) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<float>(s >> 24);
    }
    sharp = tessaplane_core::cv::gaussian_blur(sharp, 3, 0.0);
    Img<float> soft = tessaplane_core::cv::gaussian_blur(sharp, 21, 0.0);
    for (std::size_t i = 0; i < n; ++i) buffers.images.push_back(frame(sharp, soft, i, n));
  }
  const double before = bench::status_mib("VmRSS:");
  // The high-water mark from here on is the run's own.
  bench::reset_peak();
  const double frames_mib = static_cast<double>(n * w * h * 3) / (1024.0 * 1024.0);

  config::FocusStackConfig cfg;
  cfg.images = std::move(buffers);
  const auto t0 = std::chrono::steady_clock::now();
  auto result = config::run(cfg, Hooks{});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) {
    std::fprintf(stderr, "run failed: %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%zu frames of %zux%zu: %.2f s; frames %.0f MiB; RSS before run %.0f MiB; peak %.0f MiB\n",
              n, w, h, secs, frames_mib, before, bench::status_mib("VmHWM:"));
  return 0;
}
