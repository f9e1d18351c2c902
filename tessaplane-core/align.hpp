// Registration of every frame of a stack to a reference frame: parallel frame
// preparation, then pair registration (phase-correlation seed refined by ECC)
// either directly against the reference or chained through the neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "affine.hpp"
#include "focus.hpp"
#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::align {

using focus::Prepared;

struct AlignOptions {
  std::size_t workers = 0;  // carried for the caller; the pool sizes itself
  float min_shift = 0.0f;   // pixels at the working size; see is_negligible
  WarpConstraints constraints;
  bool global_align = false;  // every frame against the reference, not chained
  bool full_res = false;      // no cap on the ECC working size
  // Receives the decodes of the files it wants, for the fusion that follows.
  image_source::DecodedFiles* hand_over = nullptr;
  // Called on the worker about to register pair k (the pairs counted from 0
  // in the order they are reported), once both its frames are ready. The
  // tests hold a registration there, as a pool busy with another call's work
  // would hold it; real calls leave it empty.
  std::function<void(std::size_t k)> before_pair;
};

struct EccParams {
  std::size_t max_iterations = 0;
  double epsilon = 0.0;
  std::size_t gauss_size = 1;
};

// The two attempts of a pair registration: a quick one, and a longer, more
// smoothed one when the first fails.
inline constexpr EccParams kFirstAttempt{50, 0.001, 3};
inline constexpr EccParams kSecondAttempt{100, 0.005, 5};

// The long side of the ECC working frame: the reference's long side, at most
// 1024 unless full_res lifts the cap.
inline constexpr std::size_t kEccCap = 1024;
// Phase correlation works on frames of at most this long side.
inline constexpr std::size_t kPhaseCorrelationSide = 512;

// One warp per source, in source order, mapping that frame's pixel
// coordinates (at width x height) to the reference frame's; the reference's
// own warp is the identity. Precondition: reference < sources.size().
Result<std::vector<Affine>> align_images(std::span<const Source> sources, std::size_t width,
                                         std::size_t height, std::size_t reference,
                                         const AlignOptions& options, const Hooks& hooks);

// Registers frame b onto frame a: the warp maps b's pixel coordinates to a's.
// The gray frames are at the full working size, the Prepared are theirs.
// ok is false (and the warp the identity) when the solver failed twice or its
// result was implausible.
std::pair<Affine, bool> run_ecc(const Img<std::uint8_t>& a_gray, const Img<std::uint8_t>& b_gray,
                                const Prepared& a, const Prepared& b);

// One ECC attempt at the reduced size, result in full working-size pixels;
// absent when the solver fails. The seed's translation is brought to the
// reduced size in place (for a pure translation: multiplied by the scale).
std::optional<Affine> ecc_align(const Prepared& a, const Prepared& b, Affine& seed,
                                const EccParams& params);

// The plausibility test of a registered warp against its phase-correlation
// seed (tx, ty): the translation may not stray more than 0.15 x maxdim and the
// linear part may differ from the identity by at most 0.02 (Frobenius). A NaN
// anywhere fails it.
bool passes_acceptance(const Affine& w, float seed_tx, float seed_ty, std::size_t maxdim);

// A warp too small to be worth applying: translation strictly shorter than
// min_shift and every linear entry within 0.001 of the identity. NaN is never
// negligible.
bool is_negligible(const Affine& w, float min_shift);

// ---- progress texts -----------------------------------------------------

// "Image N" for the frame at index (N = index + 1).
std::string frame_label(std::size_t index);
// "{label}: rotation {deg:+.2}°  shift ({ty:+.1}, {tx:+.1}) px"
std::string rotation_message(std::string_view label, const Affine& w);
// "{label}: ECC did not converge — using identity"
std::string not_converged_identity_message(std::string_view label);
// "{label}: ECC did not converge — using previous transform"
std::string not_converged_previous_message(std::string_view label);
// "{label}: transform negligible — skipped"
std::string negligible_message(std::string_view label);

}  // namespace tessaplane_core::align
