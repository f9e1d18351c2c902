// The incremental stacker: frames arrive one at a time (for example straight
// from a camera), each is scored, registered against the frame before it and
// optionally fused into a small running preview; `finish` then fuses
// everything received so far the way a run does, without changing the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "affine.hpp"
#include "config.hpp"
#include "focus.hpp"
#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"
#include "stack.hpp"

namespace tessaplane_core::streaming {

// Fixed at construction.
struct Settings {
  std::optional<double> cull_threshold;       // absent: finish keeps every frame
  std::optional<config::SlabSettings> slab;   // present: finish fuses in slabs
  std::optional<double> preview_scale;        // present: keep a running preview
  std::int64_t reference = -1;                // negative: the middle kept frame
  std::size_t levels = 0;                     // 0: automatic
  std::size_t workers = 3;                    // fusion workers at finish, 0: automatic
  float min_shift = 5.0f;                     // pixels; snapping bound of the chain
  float sharpness = 4.0f;
  bool no_rotation = false;
  bool no_scale = false;
  bool no_shear = false;
  bool no_translation = false;
  bool full_res = false;
  bool no_fill = false;
  bool only_slab = false;
  bool recursive_slab = false;
};

// Frame k + 1 registered onto frame k (the warp maps k + 1's pixels to k's),
// constraints applied; a failed registration is stored as (identity, false).
struct PairLink {
  Affine warp;
  bool ok = false;
};

// The running preview: fusion sums at a reduced size in the first frame's
// pixel grid.
struct PreviewState {
  stack::LevelSums weight_sums;
  stack::LevelSums weighted_sums;
  stack::LevelSums plain_sums;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;       // the clamped preview scale
  std::size_t levels = 0;
  Affine warp;              // newest frame -> first frame, at full size
  std::uint64_t frame_count = 0;
  std::uint32_t bit_depth = 8;  // of the frame that created the preview
};

// Which frames a finish keeps: every frame without a threshold, else the
// culling rule of a run (never fewer than two of two or more frames).
std::vector<bool> apply_cull(std::span<const double> scores, std::optional<double> threshold);

// One warp per frame into reference r's pixel grid, chained outwards from r.
// after[k] links frame r + 1 + k onto r + k; before[k] links frame r - 1 - k
// onto r - k. A composed warp that is negligible for min_shift is fused as
// the identity while the chain goes on with it unsnapped; a failed link
// counts as the identity for the frames beyond it; no_rotation keeps only
// the translation of every composed warp.
std::vector<Affine> chain_links(std::size_t r, std::span<const PairLink> after,
                                std::span<const PairLink> before, float min_shift,
                                bool no_rotation);

class StreamingFocusStacker {
 public:
  // Checks nothing: the settings are judged when they are used.
  StreamingFocusStacker(Settings settings, Size reference_size);

  // Accepts the frame completely or not at all: every per-frame list grows
  // by one together, or none changes. Returns the updated preview exactly
  // when a preview scale is set.
  Result<std::optional<Img<std::uint8_t>>> add_image(ImageBuf image);

  // height x width x 3, 8-bit whatever the frames' depth; absent before the
  // first frame and without a preview scale.
  std::optional<Img<std::uint8_t>> get_preview() const;

  // Frames added so far.
  std::size_t size() const noexcept { return frames_.size(); }

  // Culls, registers the frames before the reference afresh, chains the
  // stored links after it, and fuses in one pass or in slabs. Reads the
  // state only; the hooks go to the fusion stage unchanged.
  Result<config::RunResult> finish(bool keep_size, bool crop, const Hooks& hooks) const;

  const Settings& settings() const noexcept { return settings_; }
  Size reference_size() const noexcept { return reference_size_; }
  std::size_t ecc_max_dim() const noexcept { return ecc_max_dim_; }
  std::span<const double> frame_scores() const noexcept { return frame_scores_; }
  std::span<const PairLink> pair_links() const noexcept { return pair_links_; }
  const PreviewState* preview() const noexcept { return preview_ ? &*preview_ : nullptr; }

 private:
  WarpConstraints constraints() const noexcept;

  Settings settings_;
  // Frames are immutable once accepted and shared with the sources that
  // every finish builds from them, so no call copies their pixels.
  std::vector<std::shared_ptr<const ImageBuf>> frames_;
  std::vector<Img<std::uint8_t>> gray_frames_;
  std::vector<focus::Prepared> prepared_;
  std::vector<PairLink> pair_links_;
  std::vector<double> frame_scores_;
  std::optional<PreviewState> preview_;
  Size reference_size_;
  std::size_t ecc_max_dim_;
};

}  // namespace tessaplane_core::streaming
