#include "streaming.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "align.hpp"
#include "cv.hpp"
#include "pyramid.hpp"

namespace tessaplane_core::streaming {

namespace {

using U8 = Img<std::uint8_t>;

// The commit of add_image moves one element into each list after room has
// been made; these moves must not throw for the lists to stay in step.
static_assert(std::is_nothrow_move_constructible_v<U8>);
static_assert(std::is_nothrow_move_constructible_v<focus::Prepared>);
static_assert(std::is_nothrow_move_constructible_v<PreviewState>);
static_assert(std::is_nothrow_move_assignable_v<std::optional<PreviewState>>);

constexpr double kMinPreviewScale = 0.05;
constexpr double kMaxPreviewScale = 1.0;

// Room for one more element without a reallocation later, growing
// geometrically so that a long stream does not move its lists every frame.
template <class T, class A>
void make_room(std::vector<T, A>& v) {
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<std::size_t>(v.capacity() * 2, 8));
}

// A preview side: the product rounded half to even, at least 2 pixels. The
// scale is clamped to [0.05, 1] and the side is a real frame's, so the
// product is a finite number well inside the integer range.
std::int64_t preview_side(std::size_t side, double scale) {
  const double v = std::nearbyint(static_cast<double>(side) * scale);
  return std::max<std::int64_t>(static_cast<std::int64_t>(v), 2);
}

PreviewState new_preview(Size reference, double scale, std::size_t levels_setting, bool u16) {
  PreviewState p;
  p.width = preview_side(reference.width, scale);
  p.height = preview_side(reference.height, scale);
  p.scale = scale;
  const auto side = static_cast<std::size_t>(std::min(p.width, p.height));
  // The preview is small: a level count that suits the full frames may be
  // more than it holds.
  p.levels = std::min(levels_setting != 0 ? levels_setting : pyramid::auto_levels(side),
                      pyramid::level_capacity(side));
  p.weight_sums.resize(p.levels + 1);
  p.weighted_sums.resize(p.levels + 1);
  p.plain_sums.resize(p.levels + 1);
  p.warp = Affine::identity();
  p.frame_count = 0;
  p.bit_depth = u16 ? 16 : 8;
  return p;
}

// Adds one frame's own sums into the preview's. `scratch` only lends its
// lists' owner to the merge: every slot either takes the frame's image or
// adds into its existing buffer, so nothing here allocates.
void fold_into(PreviewState& p, stack::Partial& scratch, stack::Partial&& frame) {
  scratch.weight_sums.swap(p.weight_sums);
  scratch.weighted_sums.swap(p.weighted_sums);
  scratch.plain_sums.swap(p.plain_sums);
  scratch.frame_count = p.frame_count;
  stack::merge(scratch, std::move(frame));
  scratch.weight_sums.swap(p.weight_sums);
  scratch.weighted_sums.swap(p.weighted_sums);
  scratch.plain_sums.swap(p.plain_sums);
  p.frame_count = scratch.frame_count;
}

// The frame's 8-bit gray version at the reference size.
Result<U8> gray_of(const Source& source, Size size) {
  U8 storage;
  auto rgb = image_source::u8_at(source, size.width, size.height, storage);
  if (!rgb) return Error(std::move(rgb).error());
  return cv::rgb_to_gray_u8(**rgb);
}

}  // namespace

std::vector<bool> apply_cull(std::span<const double> scores, std::optional<double> threshold) {
  if (!threshold) return std::vector<bool>(scores.size(), true);
  return focus::keep_flags(scores, *threshold);
}

std::vector<Affine> chain_links(std::size_t r, std::span<const PairLink> after,
                                std::span<const PairLink> before, float min_shift,
                                bool no_rotation) {
  if (before.size() != r) programming_error("chain needs one link per frame before the reference");
  std::vector<Affine> warps = affine::identities(r + 1 + after.size());
  auto walk = [&](std::span<const PairLink> links, auto frame_of) {
    Affine cum = Affine::identity();
    for (std::size_t k = 0; k < links.size(); ++k) {
      const std::size_t i = frame_of(k);
      const PairLink& link = links[k];
      if (!link.ok) {
        // Placed where its neighbour is; the chain goes on as if the link
        // were the identity.
        warps[i] = cum;
        continue;
      }
      cum = affine::compose(cum, link.warp);
      if (no_rotation) cum = Affine::translation(cum.tx, cum.ty);
      // Snapping affects only this frame's warp: the chain keeps the small
      // motion so that it still adds up over the frames beyond.
      warps[i] = align::is_negligible(cum, min_shift) ? Affine::identity() : cum;
    }
  };
  walk(after, [r](std::size_t k) { return r + 1 + k; });
  walk(before, [r](std::size_t k) { return r - 1 - k; });
  return warps;
}

StreamingFocusStacker::StreamingFocusStacker(Settings settings, Size reference_size)
    : settings_(std::move(settings)),
      reference_size_(reference_size),
      ecc_max_dim_(settings_.full_res
                       ? std::numeric_limits<std::size_t>::max()
                       : std::min(std::max(reference_size.width, reference_size.height),
                                  align::kEccCap)) {}

WarpConstraints StreamingFocusStacker::constraints() const noexcept {
  return {settings_.no_rotation, settings_.no_scale, settings_.no_shear, settings_.no_translation};
}

Result<std::optional<Img<std::uint8_t>>> StreamingFocusStacker::add_image(ImageBuf image) {
  const Size size = reference_size_;
  if (image.cols() != size.width || image.rows() != size.height) {
    return Error::message("Image size " + std::to_string(image.cols()) + "x" +
                          std::to_string(image.rows()) + " does not match reference size " +
                          std::to_string(size.width) + "x" + std::to_string(size.height) + ".");
  }
  const std::optional<double>& scale_setting = settings_.preview_scale;
  // NaN would pass the clamp and reach the integer preview size.
  if (scale_setting && std::isnan(*scale_setting)) {
    return Error::message("Preview scale must be a number.");
  }

  // Everything the frame contributes is built into locals first; the state
  // changes only in the commit below, which cannot fail.
  const auto frame = std::make_shared<const ImageBuf>(std::move(image));
  const Source source = Source::array(frame);

  double score = 0.0;
  {
    auto map = focus::tenengrad_score_map(source, size.width, size.height, 5, 1024);
    if (!map) return std::move(map).error();
    score = focus::score_map_to_scalar(*map);
  }
  auto gray = gray_of(source, size);
  if (!gray) return std::move(gray).error();
  focus::Prepared prep = focus::prepare_for_ecc(*gray, ecc_max_dim_);

  std::optional<PairLink> link;
  if (!frames_.empty()) {
    auto [warp, ok] = align::run_ecc(gray_frames_.back(), *gray, prepared_.back(), prep);
    link = PairLink{affine::constrain_warp(warp, constraints()), ok};
  }

  std::optional<PreviewState> fresh;
  std::optional<stack::Partial> contribution;
  std::optional<stack::Partial> scratch;
  Affine preview_warp = Affine::identity();
  if (scale_setting) {
    if (!preview_) {
      const double s = std::clamp(*scale_setting, kMinPreviewScale, kMaxPreviewScale);
      fresh = new_preview(size, s, settings_.levels, frame->is_u16());
    }
    const PreviewState& p = preview_ ? *preview_ : *fresh;
    // A failed registration leaves the frame where the previous one was drawn.
    preview_warp = p.warp;
    if (link && link->ok) preview_warp = affine::compose(p.warp, link->warp);
    Affine shown = preview_warp;
    const float s = static_cast<float>(p.scale);
    shown.tx *= s;
    shown.ty *= s;
    const Size at{static_cast<std::size_t>(p.width), static_cast<std::size_t>(p.height)};
    // Each frame enters by its own depth, whatever the preview's.
    auto input = stack::prepare_frame(source, at, shown, at, frame->is_u16() ? 16u : 8u,
                                      settings_.no_fill);
    if (!input) return Error(std::move(input).error());
    contribution.emplace(p.levels);
    stack::add_frame(*contribution, std::move(input->colour), std::move(input->lightness),
                     p.levels, settings_.sharpness);
    scratch.emplace(0);
  }

  make_room(frames_);
  make_room(gray_frames_);
  make_room(prepared_);
  make_room(frame_scores_);
  if (link) make_room(pair_links_);

  // ---- commit: nothing below throws ----
  frames_.push_back(frame);
  gray_frames_.push_back(std::move(*gray));
  prepared_.push_back(std::move(prep));
  frame_scores_.push_back(score);
  if (link) pair_links_.push_back(*link);
  if (contribution) {
    if (fresh) preview_ = std::move(*fresh);
    preview_->warp = preview_warp;
    fold_into(*preview_, *scratch, std::move(*contribution));
  }

  if (!scale_setting) return std::optional<Img<std::uint8_t>>();
  // Rendering allocates; should that fail, the frame stays accepted whole.
  return get_preview();
}

std::optional<Img<std::uint8_t>> StreamingFocusStacker::get_preview() const {
  if (!preview_) return std::nullopt;
  const PreviewState& p = *preview_;
  auto levels = stack::normalise(p.weight_sums, p.weighted_sums, p.plain_sums, p.frame_count);
  if (!levels) return std::nullopt;
  Img<float> collapsed = stack::collapse(*levels);
  levels.reset();
  if (p.bit_depth == 16) {
    for (float& v : collapsed.data) v = v / 257.0f;
  }
  ImageBuf out = stack::to_output(collapsed, 8);
  return std::move(*out.u8());
}

Result<config::RunResult> StreamingFocusStacker::finish(bool keep_size, bool crop,
                                                        const Hooks& hooks) const {
  const std::size_t n = frames_.size();
  if (n < 2) return Error::message(config::need_two_images(n));
  const std::size_t w = reference_size_.width, h = reference_size_.height;

  const std::vector<bool> keep = apply_cull(frame_scores_, settings_.cull_threshold);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) kept.push_back(i);
  }

  // An explicit reference counts every added frame: a culled frame can
  // anchor the chain without being fused.
  std::size_t r = 0;
  if (settings_.reference < 0) {
    r = kept[kept.size() / 2];
  } else {
    if (static_cast<std::uint64_t>(settings_.reference) >= n) {
      return Error::message(config::reference_out_of_range(settings_.reference, n));
    }
    r = static_cast<std::size_t>(settings_.reference);
  }

  // The stored links point towards earlier frames, so the frames before the
  // reference are registered again, each onto its successor.
  std::vector<PairLink> before;
  before.reserve(r);
  for (std::size_t i = r; i-- > 0;) {
    auto [warp, ok] = align::run_ecc(gray_frames_[i + 1], gray_frames_[i], prepared_[i + 1],
                                     prepared_[i]);
    before.push_back(PairLink{affine::constrain_warp(warp, constraints()), ok});
  }
  const std::vector<Affine> warps =
      chain_links(r, std::span<const PairLink>(pair_links_).subspan(r), before,
                  settings_.min_shift, settings_.no_rotation);

  std::vector<Source> sources;
  std::vector<Affine> kept_warps;
  sources.reserve(kept.size());
  kept_warps.reserve(kept.size());
  for (std::size_t i : kept) {
    sources.push_back(Source::array(frames_[i]));
    kept_warps.push_back(warps[i]);
  }

  const std::size_t levels =
      settings_.levels != 0 ? settings_.levels : pyramid::auto_levels(std::min(w, h));
  const stack::Canvas canvas = stack::compute_canvas(kept_warps, w, h, keep_size, crop);

  stack::StackParams params;
  params.canvas_size = Size{canvas.width, canvas.height};
  params.levels = levels;
  params.workers = settings_.workers;
  params.sharpness = settings_.sharpness;
  params.no_fill = settings_.no_fill;

  config::RunResult result;
  if (settings_.slab) {
    if (auto checked = config::check_slab(*settings_.slab); !checked) {
      return std::move(checked).error();
    }
    const auto [slab_size, overlap] = *settings_.slab;
    auto outcome = stack::slab_images(sources, canvas.warps, slab_size, overlap, params,
                                      settings_.only_slab,
                                      settings_.recursive_slab && !settings_.only_slab, hooks);
    if (!outcome) return std::move(outcome).error();
    if (auto* image = outcome->image()) {
      result.image = std::move(image->image);
    } else {
      result.slabs = std::move(outcome->slabs()->images);
    }
    return result;
  }
  auto fused = stack::stack_images(sources, canvas.warps, params, hooks);
  if (!fused) return std::move(fused).error();
  result.image = std::move(fused).value();
  return result;
}

}  // namespace tessaplane_core::streaming
