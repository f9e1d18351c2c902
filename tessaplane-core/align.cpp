#include "align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cv.hpp"
#include "ecc.hpp"
#include "pool.hpp"

namespace tessaplane_core::align {

namespace {

using U8 = Img<std::uint8_t>;

// What registration needs of a frame: its phase-correlation copy and its
// ECC input. The full-size gray frame itself is not kept.
struct Frame {
  focus::CorrelationCopy correlation;
  Prepared prepared;
};

// Loads a frame at the working size as 8-bit gray.
Result<U8> load_gray(const Source& source, std::size_t width, std::size_t height) {
  U8 storage;
  auto rgb = image_source::u8_at(source, width, height, storage);
  if (!rgb) return Error(std::move(rgb).error());
  return cv::rgb_to_gray_u8(**rgb);
}

// Phase-correlation seed, up to two ECC attempts, acceptance test. `shift` is
// the phase-correlation translation of b onto a, `maxdim` the long side of the
// working size.
std::pair<Affine, bool> register_pair(std::pair<double, double> shift, std::size_t maxdim,
                                      const Prepared& a, const Prepared& b) {
  const float tx = static_cast<float>(shift.first);
  const float ty = static_cast<float>(shift.second);
  Affine seed = Affine::translation(tx, ty);
  std::optional<Affine> w = ecc_align(a, b, seed, kFirstAttempt);
  if (!w) {
    // The first attempt rescaled its seed; the retry starts from the original.
    Affine fresh = Affine::translation(tx, ty);
    w = ecc_align(a, b, fresh, kSecondAttempt);
  }
  if (!w || !passes_acceptance(*w, tx, ty, maxdim)) return {Affine::identity(), false};
  return {*w, true};
}

std::string joined(std::string_view label, std::string_view rest) {
  std::string s(label);
  s += rest;
  return s;
}

}  // namespace

// ---- pair registration --------------------------------------------------

std::optional<Affine> ecc_align(const Prepared& a, const Prepared& b, Affine& seed,
                                const EccParams& params) {
  const std::optional<U8> mask = focus::combine_masks(a.mask, b.mask);
  const float s = static_cast<float>(a.scale);
  // Area reduction puts full-size pixel centre x at s x + o in the reduced
  // frame, so a warp's translation changes by (I - A)(o, o) besides the
  // factor s: zero for a pure translation such as the seed, but not for the
  // scale and rotation the solver finds.
  const float o = (s - 1.0f) / 2.0f;
  if (a.scale != 1.0) {
    seed.tx = seed.tx * s + o * (1.0f - seed.a - seed.b);
    seed.ty = seed.ty * s + o * (1.0f - seed.c - seed.d);
  }
  // b is the template: the warp found maps b's coordinates to a's.
  auto found = ecc::find_transform_ecc_verbose(b.image, a.image, seed, params.max_iterations,
                                               params.epsilon, mask ? &*mask : nullptr,
                                               params.gauss_size);
  if (!found) return std::nullopt;
  Affine w = found->warp;
  w.tx = (w.tx - o * (1.0f - w.a - w.b)) / s;
  w.ty = (w.ty - o * (1.0f - w.c - w.d)) / s;
  return w;
}

bool passes_acceptance(const Affine& w, float seed_tx, float seed_ty, std::size_t maxdim) {
  const double t =
      std::hypot(static_cast<double>(w.tx - seed_tx), static_cast<double>(w.ty - seed_ty));
  const double da = static_cast<double>(w.a) - 1.0;
  const double db = static_cast<double>(w.b);
  const double dc = static_cast<double>(w.c);
  const double dd = static_cast<double>(w.d) - 1.0;
  const double lin = std::sqrt(da * da + db * db + dc * dc + dd * dd);
  // Written as "both within bounds" so that NaN fails.
  return t <= 0.15 * static_cast<double>(maxdim) && lin <= 0.02;
}

std::pair<Affine, bool> run_ecc(const Img<std::uint8_t>& a_gray, const Img<std::uint8_t>& b_gray,
                                const Prepared& a, const Prepared& b) {
  return register_pair(focus::phase_correlation_translation(a_gray, b_gray, kPhaseCorrelationSide),
                       std::max(a_gray.rows, a_gray.cols), a, b);
}

bool is_negligible(const Affine& w, float min_shift) {
  const float shift = std::sqrt(w.tx * w.tx + w.ty * w.ty);
  return shift < min_shift && std::abs(w.a - 1.0f) <= 0.001f && std::abs(w.b) <= 0.001f &&
         std::abs(w.c) <= 0.001f && std::abs(w.d - 1.0f) <= 0.001f;
}

// ---- progress texts -----------------------------------------------------

std::string frame_label(std::size_t index) { return "Image " + std::to_string(index + 1); }

std::string rotation_message(std::string_view label, const Affine& w) {
  const double degrees =
      std::atan2(static_cast<double>(w.c), static_cast<double>(w.a)) * 57.29577951308232;
  return joined(label, ": rotation " + hooks::fixed(degrees, 2, true) + "\u00B0  shift (" +
                           hooks::fixed(w.ty, 1, true) + ", " + hooks::fixed(w.tx, 1, true) +
                           ") px");
}

std::string not_converged_identity_message(std::string_view label) {
  return joined(label, ": ECC did not converge \u2014 using identity");
}

std::string not_converged_previous_message(std::string_view label) {
  return joined(label, ": ECC did not converge \u2014 using previous transform");
}

std::string negligible_message(std::string_view label) {
  return joined(label, ": transform negligible \u2014 skipped");
}

// ---- the driver ---------------------------------------------------------

Result<std::vector<Affine>> align_images(std::span<const Source> sources, std::size_t width,
                                         std::size_t height, std::size_t reference,
                                         const AlignOptions& options, const Hooks& hooks) {
  const std::size_t n = sources.size();
  if (reference >= n) programming_error("alignment reference out of range");
  const std::size_t total = std::max<std::size_t>(n - 1, 1);
  std::vector<Affine> warps = affine::identities(n);

  Result<U8> ref_gray = load_gray(sources[reference], width, height);
  if (!ref_gray) return std::move(ref_gray).error();

  // Every frame has the working size, so the reference's sizes hold for all.
  const std::size_t maxdim = std::max(ref_gray->rows, ref_gray->cols);
  const std::size_t cap =
      options.full_res ? std::numeric_limits<std::size_t>::max() : std::min(maxdim, kEccCap);

  // Every frame is decoded and prepared once, in parallel; each runs to its
  // end and the first error in frame order wins. The correlation copies are
  // made here as well, so that registration, which sees most frames twice in
  // chained mode, never touches a full-size frame.
  std::vector<Result<Frame>> loaded =
      pool::parallel_map<Result<Frame>>(n, [&](std::size_t i) -> Result<Frame> {
        Result<U8> own = i == reference ? Result<U8>(U8{}) : load_gray(sources[i], width, height);
        if (!own) return std::move(own).error();
        const U8& gray = i == reference ? *ref_gray : *own;
        return Frame{focus::correlation_copy(gray, kPhaseCorrelationSide),
                     focus::prepare_for_ecc(gray, cap)};
      });
  ref_gray = U8{};
  std::vector<Frame> frames;
  frames.reserve(n);
  for (auto& r : loaded) {
    if (!r) return std::move(r).error();
    frames.push_back(std::move(*r));
  }
  loaded.clear();

  auto pair = [&](std::size_t a, std::size_t b) {
    const auto shift =
        focus::phase_correlation_translation(frames[a].correlation, frames[b].correlation);
    return register_pair(shift, maxdim, frames[a].prepared, frames[b].prepared);
  };

  std::size_t done = 0;
  // Reports a registered frame; true when the caller asked to stop.
  auto registered = [&](const std::string& message) {
    ++done;
    hooks.report(static_cast<double>(done) / static_cast<double>(total), Stage::Aligning, message);
    return hooks.should_stop();
  };

  if (options.global_align) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == reference) continue;
      auto [w, ok] = pair(reference, i);
      w = affine::constrain_warp(w, options.constraints);
      const std::string label = frame_label(i);
      std::string message;
      if (!ok) {
        message = not_converged_identity_message(label);
      } else if (is_negligible(w, options.min_shift)) {
        message = negligible_message(label);
      } else {
        warps[i] = w;
        message = rotation_message(label, w);
      }
      if (registered(message)) return Error::interrupted();
    }
    return warps;
  }

  // Chained: frames after the reference, outwards, then frames before it.
  for (const bool forward : {true, false}) {
    Affine acc = Affine::identity();
    std::size_t cur = reference;
    while (forward ? cur + 1 < n : cur > 0) {
      const std::size_t next = forward ? cur + 1 : cur - 1;
      // w maps next's coordinates to cur's.
      auto [w, ok] = pair(cur, next);
      w = affine::constrain_warp(w, options.constraints);
      const std::string label = frame_label(next);
      std::string message;
      if (!ok) {
        // The failed link counts as the identity for the frames beyond it.
        warps[next] = acc;
        message = not_converged_previous_message(label);
      } else {
        const Affine comp = affine::constrain_warp(affine::compose(acc, w), options.constraints);
        acc = comp;
        if (options.constraints.no_rotation) {
          // Keep every stored warp of the chain a pure translation.
          acc = Affine::translation(comp.tx, comp.ty);
        }
        if (is_negligible(acc, options.min_shift)) {
          warps[next] = Affine::identity();
          message = negligible_message(label);
        } else {
          warps[next] = acc;
          message = rotation_message(label, acc);
        }
      }
      if (registered(message)) return Error::interrupted();
      cur = next;
    }
  }
  return warps;
}

}  // namespace tessaplane_core::align
