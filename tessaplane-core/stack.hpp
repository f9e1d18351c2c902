// Fusion of registered frames into one image: the Laplacian-pyramid
// arithmetic, the parallel stacking driver, the canvas and the slabs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "affine.hpp"
#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::stack {

// One optional image per pyramid entry, finest band first; a slot is absent
// until the first image is added to it.
using LevelSums = std::vector<std::optional<Img<float>>>;

// The accumulator of one fusion job. It owns its images and is only ever
// moved, never copied.
struct Partial {
  LevelSums weight_sums;    // per level: sum of the frames' weight maps (1 channel)
  LevelSums weighted_sums;  // per level: sum of colour band x weight
  LevelSums plain_sums;     // per level: sum of colour band
  std::size_t frame_count = 0;

  // levels + 1 absent slots in each list, no frame.
  explicit Partial(std::size_t levels);
  Partial(Partial&&) noexcept = default;
  Partial& operator=(Partial&&) noexcept = default;
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
};

// One frame ready to be added: both at the output size. colour has 3
// channels in the frame's native range, lightness 1 channel in 0..255.
struct FrameInput {
  Img<float> colour;
  Img<float> lightness;
};

// What every frame of a fusion is loaded as: the size the warps were made
// for, and the sample depth (8 or 16) of the fusion.
struct SourceFormat {
  Size size;
  unsigned depth = 8;
};

// The largest weight exponent whose weights, and the colour bands they
// multiply, stay below the largest float (about 2^128) for any frames:
// - Lightness is 0..255, and reduce (taps >= 0 summing to 1, mirrored
//   border) keeps every coarser level within it. expand weighs its input by
//   taps summing to at most 1.375 per axis (1.25 + 0.125 at the first
//   sample, which the mirror repeats), so a band sample, a level minus the
//   expansion of the next, lies in [-255 x 1.375^2, 255]: at most 482.11 in
//   magnitude, and the band energy (a 3x3 mean of squares) at most 232,429.4.
// - The residual measure, half of a deviation of values 0..255 (at most
//   127.5) plus a window mean of binary entropy (at most 1; its 1e-10 terms
//   only lower it), is at most 64.25, far below that.
// - A colour band is likewise at most 65535 x 1.375^2 = 123,902.1 (16-bit).
// 232,429.4^p x 123,902.1 <= FLT_MAX holds up to p = 6.2313, rounded down
// here. The normalisation's 1e-40 guard cannot tip a finite sum over.
// The bound is per frame: n frames add log2(n) bits to the sums, which no
// fixed bound covers for every n. The bounds above are
// not met together, though: the largest band energy an image reaches is
// about 47,800 (a lone dark corner pixel), which leaves the sums room for
// some 2^14 frames of that worst kind.
inline constexpr float kMaxSharpness = 6.23f;

// Exponents from 0 to kMaxSharpness. A negative one makes the weight of any
// flat patch (energy 0) infinite; NaN fails every comparison.
constexpr bool sharpness_fits(float sharpness) noexcept {
  return sharpness >= 0.0f && sharpness <= kMaxSharpness;
}

struct StackParams {
  // Size of the fused image; absent = the source size.
  std::optional<Size> canvas_size;
  // Band levels of every pyramid, used as given up to the most the canvas
  // holds (pyramid::level_capacity).
  std::size_t levels = 0;
  // 0 = automatic.
  std::size_t workers = 0;
  // Exponent of the fusion weights.
  float sharpness = 0.0f;
  // Warp border: constant black instead of mirrored edges.
  bool no_fill = false;
  // Load size and depth of the frames. Absent: taken from the first source.
  // A caller that fuses sub-lists of one registered stack (slabs, culled
  // runs) sets it, so that every frame lands where its warp says even when
  // the sub-list starts at a frame of another size or depth.
  std::optional<SourceFormat> source;
  // Files an earlier stage has decoded: each found there is taken from it in
  // place of decoding the file again.
  image_source::DecodedFiles* decoded = nullptr;
};

// ---- fusion arithmetic -------------------------------------------------
// Every entry point below clears flush-to-zero / denormals-are-zero for its
// own duration and restores the caller's setting: the normalisation relies
// on a subnormal guard, which those modes would turn into 0/0.

// Loads one frame and brings it to the output grid: loaded at load_size,
// warped into out_size unless the warp is exactly the identity and the two
// sizes agree, treated as a `depth`-bit frame (16: 16-bit warp, lightness
// from v x 255/65535; 8: 8-bit load and warp).
image_source::LoadResult<FrameInput> prepare_frame(const Source& source, Size load_size,
                                                   const Affine& warp, Size out_size,
                                                   unsigned depth, bool no_fill);

// Adds one frame's level weights, weighted bands and plain bands to three
// lists of at least levels + 1 slots. The caller counts the frame.
void accumulate_frame(std::span<std::optional<Img<float>>> weight_sums,
                      std::span<std::optional<Img<float>>> weighted_sums,
                      std::span<std::optional<Img<float>>> plain_sums, Img<float> colour,
                      Img<float> lightness, std::size_t levels, float sharpness);

// accumulate_frame into a Partial, counting the frame.
void add_frame(Partial& partial, Img<float> colour, Img<float> lightness, std::size_t levels,
               float sharpness);

// Adds b's sums into a's slot by slot; b's lists must be at least as long.
void merge(Partial& a, Partial&& b);

// The normalised pyramid (log-confidence blend of weighted and plain mean),
// or nothing when any slot of any list is absent.
std::optional<std::vector<Img<float>>> normalise(
    std::span<const std::optional<Img<float>>> weight_sums,
    std::span<const std::optional<Img<float>>> weighted_sums,
    std::span<const std::optional<Img<float>>> plain_sums, std::uint64_t frame_count);
// The same, reusing the Partial's buffers.
std::optional<std::vector<Img<float>>> normalise(Partial&& partial);

// The normalised levels collapsed into one image.
Img<float> collapse(const std::vector<Img<float>>& levels);
// The same, collapsing into the levels' own buffers.
Img<float> collapse(std::vector<Img<float>>&& levels);

// The fused samples clamped to 0..255 (depth 8) or 0..65535 (depth 16) and
// truncated; NaN becomes 0.
ImageBuf to_output(const Img<float>& collapsed, unsigned depth);

// ---- stacking driver ---------------------------------------------------

// Depth and size of a fusion's first frame: an in-memory frame's own, a
// file decoded for its depth and probed for its size. The fusion's canvas
// (`canvas`, or the frame's size) is judged by check_canvas for this process
// first; a file's header settles it before the file is decoded.
Result<SourceFormat> source_format(const Source& first, std::optional<Size> canvas);

// The memory one fusion job holds for a canvas, in bytes, as the worker rule
// counts it: 110 (8-bit) or 160 (16-bit) per canvas pixel, generous so that
// jobs run side by side stay within the budget; the largest size when that
// overflows.
std::size_t job_bytes(Size canvas, unsigned depth);

// The least memory one fusion job holds for a canvas, in bytes: 40 per canvas
// pixel at either depth, the largest size when that overflows. A job holds
// its sums at the canvas (a weight and two colour sums, 28 bytes a pixel at
// the finest level alone) and its frame's lightness and its measure in
// floats; a 16-bit frame is read where it is, so the depth adds nothing.
// Measured over one job (one worker, frames in memory at the canvas size,
// where a job holds least; frames from files or warped to another canvas
// took 53 to 66), canvases of 3 to 48 megapixels and 2 to 8 frames: peak
// resident growth beyond the frames' copies was at least 46 bytes a pixel at
// 0 levels and 57 at the automatic count, at both depths; under an
// address-space limit the job needed 52 to 72 bytes a pixel of room. Rounded
// down, so that a canvas refused for it cannot be fused.
std::size_t least_job_bytes(Size canvas);

// The number of fusion workers: `requested`, or when 0 as many as the
// processors (0 processors counts as 4) and a budget of job_bytes allow: 4
// GiB, or the `room` (memory_room) where that is less, down to one worker;
// never more than the frames.
std::size_t worker_count(std::size_t requested, Size canvas, unsigned depth, std::size_t frames,
                         std::size_t processors, std::size_t room);

// The memory this process can have: the machine's physical memory, or less
// where an address-space or data-size limit leaves less room beyond what the
// process already maps, or a memory cgroup less room beyond what it already
// holds (cgroup_room).
std::size_t memory_room();
// The same read from `proc` in place of /proc/self (its statm, cgroup and
// mountinfo files) and from `root` in place of / for the cgroup mounts that
// mountinfo names: a test points both at a made-up tree.
std::size_t memory_room(const std::filesystem::path& proc, const std::filesystem::path& root);

// The room the memory cgroups of the process leave it, the largest size when
// none limits it: the least, over its cgroup and every ancestor up to the
// hierarchy's root, of the limit less what the cgroup holds, in the unified
// hierarchy (memory.max, "max" for none, less memory.current) and in the
// memory controller's own (memory.limit_in_bytes less memory.usage_in_bytes),
// each found where mountinfo says it is mounted. File pages the cgroup holds
// (active_file and inactive_file of its memory.stat) do not count as held: the
// kernel reclaims them to stay within the limit. `proc` and `root` as for
// memory_room.
std::size_t cgroup_room(const std::filesystem::path& proc, const std::filesystem::path& root);

// A canvas that no fusion can make: larger than an image can be, or one job
// at that size needs more than `room` bytes even at its least
// (least_job_bytes). Refused with a message that names the canvas and that
// least need.
Result<void> check_canvas(Size canvas, unsigned depth, std::size_t room);

// How many fusion jobs run at once on a pool of `threads` threads: one per
// eight threads, at least one. Each job spreads its frames' work over the
// pool, so few keep every thread busy, and only the jobs running hold sums.
std::size_t running_jobs(std::size_t threads);

// Fuses frames, each with its warp into canvas coordinates, in parallel jobs
// on the shared pool. Reports progress on the Stacking stage and polls the
// stop hook after each merged job result. A canvas that check_canvas refuses
// for this process ends the call before any frame is decoded (a first file
// is judged by its header).
Result<ImageBuf> stack_images(std::span<const Source> sources, std::span<const Affine> warps,
                              const StackParams& params, const Hooks& hooks);
// The same with at most `running` jobs at a time (at least one) in place of
// running_jobs' count for this machine: lets the driver be exercised with
// several jobs running on machines where it runs one.
Result<ImageBuf> stack_images_running(std::span<const Source> sources,
                                      std::span<const Affine> warps, const StackParams& params,
                                      const Hooks& hooks, std::size_t running);

// ---- canvas ------------------------------------------------------------

struct Canvas {
  std::size_t width = 1;
  std::size_t height = 1;
  std::vector<Affine> warps;  // one per input warp: frame pixels to canvas
};

Canvas compute_canvas(std::span<const Affine> warps, std::size_t src_width,
                      std::size_t src_height, bool keep_size, bool crop);

// ---- slabs -------------------------------------------------------------

struct SlabOutcome {
  struct Image {
    ImageBuf image;
  };
  struct Slabs {
    std::vector<ImageBuf> images;
  };
  std::variant<Image, Slabs> value;

  const Image* image() const noexcept { return std::get_if<Image>(&value); }
  const Slabs* slabs() const noexcept { return std::get_if<Slabs>(&value); }
  Image* image() noexcept { return std::get_if<Image>(&value); }
  Slabs* slabs() noexcept { return std::get_if<Slabs>(&value); }
};

// Half-open [start, end) ranges of the slabs of one layer of n frames.
std::vector<std::pair<std::size_t, std::size_t>> slab_ranges(std::size_t n, std::size_t slab_size,
                                                             std::size_t overlap);

// The name slab_images hands a slab to on_slab under: "slab_{layer}_{position}",
// both from 1, the position in three digits at least.
std::string slab_name(std::size_t layer, std::size_t position);

// Fuses overlapping slabs of slab_size frames, hands each slab image to
// on_slab, then returns the slabs (only_slab), or fuses them into one image,
// re-slabbing first while recursive and there are more than slab_size. The
// canvas is judged as stack_images judges it, before the first slab.
Result<SlabOutcome> slab_images(std::span<const Source> sources, std::span<const Affine> warps,
                                std::size_t slab_size, std::size_t overlap,
                                const StackParams& params, bool only_slab, bool recursive,
                                const Hooks& hooks);

}  // namespace tessaplane_core::stack
