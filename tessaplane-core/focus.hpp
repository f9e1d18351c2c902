// Focus-related measures of single frames: the preparation of a frame for
// registration (equalised, reduced, with an in-focus mask), the
// phase-correlation entry that works on reduced copies of two frames, and
// the focus score by which unfocused frames are culled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fft.hpp"
#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::focus {

// ---- size reduction -----------------------------------------------------

// A frame brought down so that its longer side is at most a cap.
struct Reduction {
  double scale = 1.0;  // reduced = full x scale; exactly 1 when not reduced
  std::size_t width = 0;
  std::size_t height = 0;
  bool reduced = false;
};

// scale = cap / long side (exact), each side rounded half to even and kept at
// least 1 pixel. Frames whose long side is within the cap keep their size.
Reduction reduce_to(std::size_t rows, std::size_t cols, std::size_t cap);

// ---- phase correlation --------------------------------------------------

// The translation (dx, dy), in a's pixels, for which b(x, y) ~ a(x + dx, y + dy):
// adding it to a position in b gives the same content's position in a. Frames
// whose long side exceeds max_side are correlated at a reduced size (b at a's).
std::pair<double, double> phase_correlation_translation(const Img<std::uint8_t>& a,
                                                        const Img<std::uint8_t>& b,
                                                        std::size_t max_side);

// A frame as phase correlation sees it: the spectrum of its samples as
// unscaled floats, reduced when its long side exceeds max_side. Made once per
// frame, it lets a stack correlate each frame with two neighbours without
// converting, reducing and transforming the frame twice.
struct CorrelationSpectrum {
  fft::Spectrum spectrum;
  double scale = 1.0;  // reduced = full x scale
};

CorrelationSpectrum correlation_spectrum(const Img<std::uint8_t>& frame, std::size_t max_side);

// The same translation as above, from the spectra of two frames of one size;
// `scratch` is the correlation's room, reused from pair to pair.
std::pair<double, double> phase_correlation_translation(const CorrelationSpectrum& a,
                                                        const CorrelationSpectrum& b,
                                                        fft::CorrelationScratch& scratch);

// ---- frame preparation for registration ---------------------------------

struct Prepared {
  Img<float> image;          // equalised gray frame at the reduced size, 0..255
  Img<std::uint8_t> mask;    // 255 where the frame is in focus, else 0
  double scale = 1.0;        // reduced = full x scale
};

Prepared prepare_for_ecc(const Img<std::uint8_t>& gray, std::size_t cap);

// What a Prepared is made of, kept as bytes: the equalised frame before its
// conversion to float (a quarter of the size), the mask and the scale. A
// stack holds its frames this way and makes the floats where it needs them.
struct PreparedBytes {
  Img<std::uint8_t> image;
  Img<std::uint8_t> mask;
  double scale = 1.0;
};

PreparedBytes prepare_bytes_for_ecc(const Img<std::uint8_t>& gray, std::size_t cap);

// The equalised frame as Prepared holds it: its bytes as floats, unscaled.
Img<float> prepared_image(const PreparedBytes& prepared);

// 255 where the smoothed squared Laplacian reaches its p-th percentile, dilated.
Img<std::uint8_t> focus_mask(const Img<std::uint8_t>& gray, double p);

// The p-th percentile (0..100) with linear interpolation between order
// statistics. p above 100 is a programming error.
float percentile(std::span<const float> values, double p);

// The mask for registering a pair of equal-size frames: their intersection
// when it has at least 100 pixels, else their union when that has, else none.
std::optional<Img<std::uint8_t>> combine_masks(const Img<std::uint8_t>& a,
                                               const Img<std::uint8_t>& b);

// ---- focus scoring and culling -----------------------------------------

struct CullEntry {
  std::string label;
  std::size_t index = 0;
  double score = 0.0;
  bool kept = false;
};

struct CullResult {
  std::vector<CullEntry> entries;
  double threshold = 0.0;
  std::size_t rejected = 0;

  std::vector<std::size_t> kept_indices() const;
};

// Per-pixel gradient energy of one frame at the working size, reduced so its
// longer side is at most max_dim.
Result<Img<float>> tenengrad_score_map(const Source& source, std::size_t width, std::size_t height,
                                       int ksize, std::size_t max_dim);

// One focus score from a gradient-energy map.
double score_map_to_scalar(const Img<float>& map);

// Which frames survive a threshold: every frame when the best score is 0,
// else those scoring at least the threshold; when that leaves fewer than
// two, the two best (NaN scores rank last, ties keep frame order).
std::vector<bool> keep_flags(std::span<const double> scores, double threshold);

Result<CullResult> cull_unfocused(std::span<const Source> sources, std::size_t width,
                                  std::size_t height, const Hooks& hooks, double threshold);

}  // namespace tessaplane_core::focus
