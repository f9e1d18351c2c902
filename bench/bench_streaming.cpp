// Times the streaming stacker's frame step, to show whether it keeps up with
// a camera, and reports what the state holds per frame.
//
//   bench_streaming [FRAMES]        (default 8 frames per configuration)
//
// For 1600x1000 and 4000x3000 frames, without a preview and with a preview
// at scale 0.25: the first add_image (no registration) and the mean, minimum
// and maximum of the later ones (each registers against its predecessor).
// "held" is the bytes of the per-frame state: the frame, its gray version
// and its alignment input. The preview's sums are held once, whatever the
// number of frames. (The process's resident size says little here: the
// allocator keeps freed temporaries for reuse.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cv.hpp"
#include "streaming.hpp"

using namespace tessaplane_core;

namespace {

// A detailed texture larger than the frames by `margin` on each side.
Img<float> texture(std::size_t w, std::size_t h, std::size_t margin) {
  Img<float> t = Img<float>::zeros(h + 2 * margin, w + 2 * margin, 1);
  std::uint32_t s = 987654321u;
  for (auto& v : t.data) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 24);
  }
  return tessaplane_core::cv::gaussian_blur(t, 5, 0.0);
}

// Frame i: the texture seen from a position drifting by (2, 1) px a frame.
ImageBuf frame(const Img<float>& tex, std::size_t w, std::size_t h, std::size_t i) {
  Img<std::uint8_t> out = Img<std::uint8_t>::zeros(h, w, 3);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      const float v = tex.at(r + i, c + 2 * i, 0);
      const float stretched = (v - 128.0f) * 4.0f + 128.0f;
      const auto g = static_cast<std::uint8_t>(std::clamp(stretched, 0.0f, 255.0f));
      out.at(r, c, 0) = g;
      out.at(r, c, 1) = static_cast<std::uint8_t>(g / 2 + 64);
      out.at(r, c, 2) = static_cast<std::uint8_t>(255 - g);
    }
  }
  return ImageBuf(std::move(out));
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void run(std::size_t w, std::size_t h, std::size_t frames, std::optional<double> preview) {
  const std::size_t margin = 2 * frames + 2;
  const Img<float> tex = texture(w, h, margin);
  // Frames are made before timing; each add_image gets its own copy, as the
  // Python class hands over a copied array.
  std::vector<ImageBuf> input;
  for (std::size_t i = 0; i < frames; ++i) input.push_back(frame(tex, w, h, i));

  streaming::Settings s;
  s.preview_scale = preview;
  streaming::StreamingFocusStacker st(s, Size{w, h});
  std::vector<double> times;
  for (std::size_t i = 0; i < frames; ++i) {
    ImageBuf copy = input[i];
    const auto t0 = std::chrono::steady_clock::now();
    auto r = st.add_image(std::move(copy));
    times.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "add_image failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
  input.clear();

  std::size_t failed = 0;
  for (const auto& l : st.pair_links()) failed += l.ok ? 0 : 1;
  double sum = 0, lo = 1e300, hi = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    sum += times[i];
    lo = std::min(lo, times[i]);
    hi = std::max(hi, times[i]);
  }
  const double mean = times.size() > 1 ? sum / static_cast<double>(times.size() - 1) : 0.0;

  // What the state keeps per frame: the frame, its gray version at full
  // size, and the alignment input (equalised float frame and mask, at most
  // 1024 px on the long side).
  const std::size_t frame_bytes = w * h * 3;
  const std::size_t gray_bytes = w * h;
  const double scale = std::min(1.0, 1024.0 / static_cast<double>(std::max(w, h)));
  const std::size_t pw = static_cast<std::size_t>(static_cast<double>(w) * scale + 0.5);
  const std::size_t ph = static_cast<std::size_t>(static_cast<double>(h) * scale + 0.5);
  const std::size_t prep_bytes = pw * ph * (sizeof(float) + 1);
  const double mib = 1024.0 * 1024.0;

  std::string label = preview ? "preview 0.25" : "no preview  ";
  std::printf(
      "%4zux%-4zu %s  first %7.1f ms   later: mean %7.1f ms  min %7.1f  max %7.1f  (%zu frames, "
      "%zu failed links)\n",
      w, h, label.c_str(), times[0], mean, lo, hi, frames, failed);
  std::printf(
      "           held per frame %.1f MiB (frame %.1f + gray %.1f + alignment input %.1f)\n",
      static_cast<double>(frame_bytes + gray_bytes + prep_bytes) / mib,
      static_cast<double>(frame_bytes) / mib, static_cast<double>(gray_bytes) / mib,
      static_cast<double>(prep_bytes) / mib);
  if (const streaming::PreviewState* pv = st.preview()) {
    std::size_t sums = 0;
    for (const auto* list : {&pv->weight_sums, &pv->weighted_sums, &pv->plain_sums}) {
      for (const auto& slot : *list) sums += slot ? slot->size() * sizeof(float) : 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto p = st.get_preview();
    std::printf("           preview %zux%zu: sums %.1f MiB in all; get_preview %.1f ms\n",
                p ? p->cols : 0, p ? p->rows : 0, static_cast<double>(sums) / mib, ms_since(t0));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  if (frames < 2) {
    std::fprintf(stderr, "usage: bench_streaming [FRAMES >= 2]\n");
    return 2;
  }
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1600, 1000}, {4000, 3000}}) {
    run(w, h, frames, std::nullopt);
    run(w, h, frames, 0.25);
  }
  return 0;
}
