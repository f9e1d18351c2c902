// The settings of one run and the driver that runs the whole pipeline:
// resolve the input, cull, pick the reference, align, compute the canvas,
// fuse in one pass or in slabs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::config {

using image_source::Path;

struct Folder {
  Path path;
};
struct Files {
  std::vector<Path> paths;
};
// In-memory frames are immutable and shared with the sources made from them,
// so a run holds one copy of the pixels however many stages look at them.
struct Buffers {
  std::vector<std::shared_ptr<const ImageBuf>> images;
};
using Images = std::variant<Folder, Files, Buffers>;

struct SlabSettings {
  std::size_t size = 0;
  std::size_t overlap = 0;
};

struct FocusStackConfig {
  Images images = Folder{};
  bool no_align = false;
  bool keep_size = false;
  bool crop = false;
  bool no_fill = false;
  std::int64_t reference = -1;  // negative: the middle kept frame
  std::optional<double> cull;
  bool global_align = false;
  bool no_rotation = false;
  bool no_scale = false;
  bool no_shear = false;
  bool no_translation = false;
  bool full_res = false;
  float min_shift = 5.0f;
  std::size_t levels = 0;  // 0: automatic
  float sharpness = 4.0f;
  std::size_t workers = 0;  // 0: automatic
  std::optional<SlabSettings> slab;
  bool only_slab = false;
  bool recursive_slab = false;
};

// Exactly one of the two is present.
struct RunResult {
  std::optional<ImageBuf> image;
  std::optional<std::vector<ImageBuf>> slabs;
};

struct Resolved {
  std::vector<Source> sources;
  Size size;  // the working size: the first frame's
};

Result<Resolved> resolve_images(const Images& images);

// The run's checks and their texts; the streaming finish and the Python stage
// functions check the same settings and say the same.
std::string need_two_images(std::size_t got);
std::string need_two_images_in(const Path& folder, std::size_t found);
std::string reference_out_of_range(std::int64_t reference, std::size_t count);
std::string reference_out_of_range(std::uint64_t reference, std::size_t count);
inline constexpr const char* kSlabSizeTooSmall = "Slab SIZE must be at least 2.";
// SIZE at least 2 and OVERLAP below SIZE.
Result<void> check_slab(const SlabSettings& slab);
// The fusion settings that the front ends refuse as they read them: more
// levels than any image holds (pyramid::kMaxLevels) and exponents outside
// stack::sharpness_fits. `name` is the setting as the front end spells it,
// `given` the value as its caller wrote it.
std::string levels_refused(std::string_view name, std::string_view given);
std::string sharpness_refused(std::string_view name, std::string_view given);
// The same for the two thresholds, min_shift and a cull threshold: any
// number but NaN. A negative or infinite one has its meaning (a negative
// min_shift snaps no warp, an infinite one every warp that only moves a
// little; a cull threshold of -inf keeps every frame, one of inf the two
// sharpest), but NaN compares false with every shift and every score, so it
// would snap no warp, or pass no frame, without a word.
bool threshold_fits(double threshold) noexcept;
std::string threshold_refused(std::string_view name, std::string_view given);

Result<RunResult> run(const FocusStackConfig& config, const Hooks& hooks);

}  // namespace tessaplane_core::config
