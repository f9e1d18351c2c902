#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "affine.hpp"
#include "cli.hpp"
#include "cli_signals.hpp"
#include "cv.hpp"
#include "stack.hpp"
#include "synthetic_frames.hpp"

using namespace tessaplane_core;
namespace fs = std::filesystem;
namespace tcv = tessaplane_core::cv;
using cli::ArgError;
using cli::CliOptions;
using cli::Done;
using cli::ParseOutcome;

namespace {

// An independent copy of the help text: any change to the printed text must
// be made in both places on purpose.
constexpr std::string_view kExpectedUsage = R"USAGE(Focus stack a folder of images using Laplacian pyramid fusion.

Usage: tessaplane FOLDER [OPTIONS]
       tessaplane --batch FOLDER [OPTIONS]

Output options
  --output PATH           Output file path (default: stacked.jpg inside the input
                          folder). Format is inferred from the extension. With
                          --batch, a folder to write every result into instead.
  --quality N             JPEG output quality 1-95 (default: 95).

Batch options
  --batch FOLDER          Stack each subfolder of FOLDER as a separate set of
                          images. Each result is named after its subfolder and
                          saved in FOLDER itself unless --output names another
                          folder. Every other option applies to each set.
  --batch-format EXT      Format for batch results: inherit, or an extension such
                          as tiff, png or jpg (default: inherit). inherit uses the
                          most common extension among each set's images, so a
                          set of 16-bit TIFFs keeps its depth.

Alignment options
  --no-align              Skip alignment (use when images are already registered).
  --reference N           Index of the image to align all others to (default: the
                          middle image).
  --global-align          Align every image directly to the reference instead of
                          chaining through neighbours.
  --full-res              Run the fine alignment pass at full resolution instead of
                          the default 1024px cap.
  --min-shift PIXELS      Minimum shift in pixels before alignment is applied
                          (default: 5.0).
  --no-rotation           Suppress rotation correction during alignment.
  --no-scale              Suppress scale correction during alignment.
  --no-shear              Suppress shear correction during alignment.
  --no-translation        Suppress translation correction during alignment.

Canvas options
  --keep-size             Keep the output the same size as the inputs.
  --crop                  Crop to the intersection of all image extents.
  --no-fill               Fill border regions with black instead of reflecting
                          edge pixels.

Stacking options
  --levels N              Laplacian pyramid levels (default: auto from image size).
  --sharpness EXPONENT    Weight sharpness exponent from 0 to 6.23 (default: 4.0).
                          1.0 gives a soft blend, 6.23 a near-hard selection.
  --workers N             Number of frames fused concurrently. The default picks
                          one per core, capped so their buffers fit in free
                          memory; pass a number to override it. Each worker costs
                          roughly 110 MB per megapixel of output (160 MB for
                          16-bit sources).

Culling options
  --cull [THRESHOLD]      Remove wholly out-of-focus images before stacking. Frames
                          scoring below THRESHOLD are dropped; THRESHOLD defaults to
                          0.6. At least the two sharpest frames are always kept.

Slabbing options
  --slab SIZE OVERLAP     Split the set into overlapping sub-stacks of SIZE images
                          sharing OVERLAP images, stack each, then fuse the results.
  --output-steps          Save each slab to a tessaplane_slabs/ folder.
  --only-slab             Stop after producing slabs; implies --output-steps.
  --recursive-slab        Re-slab the layer's results until they fit a single pass.
  --slab-format EXT       File format for slab images (default: tiff).

Other
  --timings               Print how long each stage took after the run. Useful
                          when reporting a slow run.
  --version, -V           Show the version number and exit.
  --opencv-version        Show the version of the OpenCV library in use and exit.
  --formats               List the supported image extensions and exit.
  --help                  Show this message and exit.
)USAGE";

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tp_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

Captured run(const std::vector<std::string>& args, const cli::StopQuery& host_stop = {}) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured c;
  c.status = cli::run_cli(args, host_stop);
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// Parses with the output captured; a parse that builds options prints nothing.
ParseOutcome parse_args(const std::vector<std::string>& args, std::string* printed = nullptr) {
  testing::internal::CaptureStdout();
  ParseOutcome o = cli::parse(args);
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return o;
}

CliOptions parsed(const std::vector<std::string>& args) {
  std::string printed;
  ParseOutcome o = parse_args(args, &printed);
  EXPECT_TRUE(printed.empty()) << printed;
  if (const auto* e = std::get_if<ArgError>(&o)) ADD_FAILURE() << "refused: " << e->message;
  EXPECT_TRUE(std::holds_alternative<CliOptions>(o));
  return std::holds_alternative<CliOptions>(o) ? std::get<CliOptions>(o) : CliOptions{};
}

std::string refusal(const std::vector<std::string>& args) {
  std::string printed;
  ParseOutcome o = parse_args(args, &printed);
  EXPECT_TRUE(printed.empty()) << printed;
  const auto* e = std::get_if<ArgError>(&o);
  return e ? e->message : "<accepted>";
}

// The 64x48 textured scene that a stack of `seed` shows, in sharp focus.
Img<std::uint8_t> sharp_scene(std::uint64_t seed) {
  const std::size_t w = 64, h = 48;
  auto sc = synthetic::scene(w, h, 4, 1.2, seed, 1);
  return synthetic::render(sc, synthetic::frame_to_texture({}, w, h, 4), w, h);
}

// A focus stack of one textured scene: every frame the same view, each
// blurred by a different amount, so the fusion has something to choose.
// `sixteen` writes 16-bit frames (v x 257), for formats that keep them.
void write_stack(const fs::path& dir, std::size_t n, const std::string& ext = ".jpg",
                 const std::string& prefix = "f", std::uint64_t seed = 7, bool sixteen = false) {
  fs::create_directories(dir);
  const Img<std::uint8_t> sharp = sharp_scene(seed);
  for (std::size_t i = 0; i < n; ++i) {
    Img<std::uint8_t> g = sharp;
    const std::size_t k = 1 + 2 * (i % 3);
    if (k > 1) {
      Img<float> f = Img<float>::zeros(g.rows, g.cols, 1);
      for (std::size_t j = 0; j < g.size(); ++j) f.data[j] = g.data[j];
      f = tcv::gaussian_blur(f, k, 0.0);
      for (std::size_t j = 0; j < g.size(); ++j) g.data[j] = static_cast<std::uint8_t>(f.data[j]);
    }
    char name[32];
    std::snprintf(name, sizeof name, "%s%02zu", prefix.c_str(), i);
    ImageBuf frame = synthetic::to_rgb(g);
    if (sixteen) {
      const auto& eight = *frame.u8();
      Img<std::uint16_t> deep = Img<std::uint16_t>::zeros(eight.rows, eight.cols, eight.channels);
      for (std::size_t j = 0; j < eight.size(); ++j) deep.data[j] = static_cast<std::uint16_t>(eight.data[j] * 257);
      frame = ImageBuf(std::move(deep));
    }
    ASSERT_TRUE(image_source::save_image(frame, dir / (name + ext), 95));
  }
}

// The frames of a folder, in the order a run takes them.
std::vector<Source> frames_in(const fs::path& dir) {
  std::vector<Source> out;
  auto listed = image_source::list_folder(dir);
  EXPECT_TRUE(listed) << dir;
  if (listed) {
    for (auto& p : *listed) out.push_back(Source::path(p));
  }
  return out;
}

// What a run over frames in register fuses them to, worked out without the
// run: the frames fused in one pass, as the fast settings below do it (two
// workers; the automatic level count of 64x48 frames is 2).
ImageBuf fused(const std::vector<Source>& frames, std::size_t levels = 2, float sharpness = 4.0f) {
  stack::StackParams p;
  p.levels = levels;
  p.sharpness = sharpness;
  p.workers = 2;
  auto out = stack::stack_images(frames, affine::identities(frames.size()), p, {});
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? std::move(*out) : ImageBuf(Img<std::uint8_t>::zeros(0, 0, 3));
}

ImageBuf fused(const std::vector<ImageBuf>& images) {
  std::vector<Source> sources;
  for (const ImageBuf& i : images) sources.push_back(Source::array(i));
  return fused(sources);
}

// The slab images of frames in register, slab after slab as the fast
// settings make them.
std::vector<ImageBuf> slabs_of(const std::vector<Source>& frames, std::size_t size, std::size_t overlap) {
  std::vector<ImageBuf> out;
  for (std::size_t start = 0;; start += size - overlap) {
    const std::size_t end = std::min(start + size, frames.size());
    out.push_back(fused(std::vector<Source>(frames.begin() + static_cast<std::ptrdiff_t>(start),
                                            frames.begin() + static_cast<std::ptrdiff_t>(end))));
    if (end == frames.size()) return out;
  }
}

bool same_image(const ImageBuf& a, const ImageBuf& b) {
  if (a.is_u16() != b.is_u16() || a.size() != b.size()) return false;
  return a.is_u16() ? a.u16()->data == b.u16()->data : a.u8()->data == b.u8()->data;
}

// Whether `file` holds `expected` as the command writes it: encoded by the
// file's extension (JPEG at `quality`) and read back.
testing::AssertionResult holds_image(const fs::path& file, const ImageBuf& expected, std::uint8_t quality = 95) {
  auto got = image_source::load_file(file);
  if (!got) return testing::AssertionFailure() << got.error().text();
  static int counter = 0;
  const fs::path scratch = fs::temp_directory_path() / ("tp_cli_expected_" + std::to_string(::getpid()) + "_" +
                                                        std::to_string(counter++) + file.extension().string());
  auto saved = image_source::save_image(expected, scratch, quality);
  if (!saved) return testing::AssertionFailure() << saved.error().text();
  auto want = image_source::load_file(scratch);
  fs::remove(scratch);
  if (!want) return testing::AssertionFailure() << want.error().text();
  if (got->is_u16() != want->is_u16()) {
    return testing::AssertionFailure() << file << " is " << (got->is_u16() ? 16 : 8) << "-bit, not "
                                       << (want->is_u16() ? 16 : 8) << "-bit";
  }
  if (got->size() != want->size()) {
    return testing::AssertionFailure() << file << " is " << got->cols() << "x" << got->rows() << ", not "
                                       << want->cols() << "x" << want->rows();
  }
  if (!same_image(*got, *want)) return testing::AssertionFailure() << file << " holds another image";
  return testing::AssertionSuccess();
}

// Mean |image - scene| over every sample, in 8-bit units.
double scene_error(const ImageBuf& image, const Img<std::uint8_t>& scene) {
  double sum = 0;
  image.visit([&](const auto& m) {
    const double unit = image.is_u16() ? 257.0 : 1.0;
    for (std::size_t i = 0; i < m.data.size(); ++i) {
      sum += std::abs(static_cast<double>(m.data[i]) / unit - scene.data[i / 3]);
    }
  });
  return sum / static_cast<double>(scene.size() * 3);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string head_bytes(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// One line against a pattern in which "*" stands for any text and "#" for
// one or more digits; everything else is literal.
bool line_matches(std::string_view line, std::string_view pattern) {
  if (pattern.empty()) return line.empty();
  if (pattern[0] == '*') {
    for (std::size_t k = 0; k <= line.size(); ++k) {
      if (line_matches(line.substr(k), pattern.substr(1))) return true;
    }
    return false;
  }
  if (pattern[0] == '#') {
    std::size_t k = 0;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') {
      ++k;
      if (line_matches(line.substr(k), pattern.substr(1))) return true;
    }
    return false;
  }
  return !line.empty() && line[0] == pattern[0] && line_matches(line.substr(1), pattern.substr(1));
}

// Whether the text holds the patterns as consecutive whole lines; `at_end`
// asks for them to be its last lines.
bool has_lines(const std::string& text, const std::vector<std::string>& patterns, bool at_end = false) {
  if (!text.empty() && text.back() != '\n') return false;
  const std::vector<std::string> lines = lines_of(text);
  if (lines.size() < patterns.size()) return false;
  const std::size_t last_start = lines.size() - patterns.size();
  for (std::size_t start = at_end ? last_start : 0; start <= last_start; ++start) {
    bool all = true;
    for (std::size_t k = 0; k < patterns.size() && all; ++k) all = line_matches(lines[start + k], patterns[k]);
    if (all) return true;
  }
  return false;
}

const std::string kDone = "Done (#.##s total)";

// Fast engine settings for runs where alignment is not the point.
const std::vector<std::string> kFast = {"--no-align", "--workers", "2"};

std::vector<std::string> with_fast(std::vector<std::string> args) {
  args.insert(args.end(), kFast.begin(), kFast.end());
  return args;
}

}  // namespace

// ---- texts -------------------------------------------------------------------

TEST(CliTexts, UsageTextIsPrintedWhole) {
  EXPECT_EQ(kExpectedUsage.size(), 4065u);
  EXPECT_EQ(std::count(kExpectedUsage.begin(), kExpectedUsage.end(), '\n'), 72);
  EXPECT_EQ(cli::usage_text(), kExpectedUsage);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"-h", "--bogus"}, {"--help", "a", "b"}, {"--no-align", "--help"}}) {
    const Captured c = run(args);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, kExpectedUsage) << "args " << args.size();
    EXPECT_EQ(c.err, "");
  }
}

TEST(CliTexts, VersionFormatsAndOpenCv) {
  for (const char* flag : {"--version", "-V"}) {
    const Captured c = run({flag, "--bogus"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "tessaplane 2.0.0\n");
    EXPECT_EQ(c.err, "");
  }
  const Captured formats = run({"--formats"});
  EXPECT_EQ(formats.status, 0);
  EXPECT_EQ(formats.out, "Supported image extensions:\n  .jpg  .jpeg  .png  .tif  .tiff  .webp\n");

  const Captured ocv = run({"--opencv-version"});
  EXPECT_EQ(ocv.status, 0);
  EXPECT_EQ(ocv.out, "OpenCV " + tcv::opencv_version() + "\n");
  EXPECT_TRUE(ocv.out.starts_with("OpenCV 4.")) << ocv.out;

  const Captured lower_v = run({"-v"});
  EXPECT_EQ(lower_v.status, 1);
  EXPECT_EQ(lower_v.out, "");
  EXPECT_EQ(lower_v.err, "Error: unrecognised option '-v'\n");
}

// ---- numbers -----------------------------------------------------------------

TEST(CliNumbers, IntegerSpellings) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> signed64;
    std::optional<unsigned> byte;
  };
  const auto no = std::nullopt;
  const Case cases[] = {
      {"0", 0u, 0, 0u},
      {"7", 7u, 7, 7u},
      {"+7", 7u, 7, 7u},
      {"007", 7u, 7, 7u},
      {"-0", no, 0, no},
      {"-2", no, -2, no},
      {"255", 255u, 255, 255u},
      {"256", 256u, 256, no},
      {"18446744073709551615", 18446744073709551615ull, no, no},
      {"18446744073709551616", no, no, no},
      {"9223372036854775807", 9223372036854775807ull, 9223372036854775807ll, no},
      {"9223372036854775808", 9223372036854775808ull, no, no},
      {"-9223372036854775808", no, std::numeric_limits<std::int64_t>::min(), no},
      {"-9223372036854775809", no, no, no},
      {"99999999999999999999999", no, no, no},
      {"", no, no, no},
      {"+", no, no, no},
      {"-", no, no, no},
      {"+-1", no, no, no},
      {"--1", no, no, no},
      {" 1", no, no, no},
      {"1 ", no, no, no},
      {"0x10", no, no, no},
      {"1e3", no, no, no},
      {"1.0", no, no, no},
      {"1_000", no, no, no},
      {"\xD9\xA1", no, no, no},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    auto size = cli::parse_number<std::size_t>("levels", c.text);
    ASSERT_EQ(size.ok(), c.size.has_value());
    if (c.size) {
      EXPECT_EQ(*size, *c.size);
    } else {
      EXPECT_EQ(size.error(), std::string("--levels expects a number, got '") + c.text + "'");
    }

    auto s64 = cli::parse_number<std::int64_t>("reference", c.text);
    ASSERT_EQ(s64.ok(), c.signed64.has_value());
    if (c.signed64) {
      EXPECT_EQ(*s64, *c.signed64);
    }

    auto byte = cli::parse_number<std::uint8_t>("quality", c.text);
    ASSERT_EQ(byte.ok(), c.byte.has_value());
    if (c.byte) {
      EXPECT_EQ(unsigned{*byte}, *c.byte);
    }
  }
}

TEST(CliNumbers, FloatSpellings) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    double as_double;
    float as_float;
  };
  const Case cases[] = {
      {"0.3", true, 0.3, 0.3f},
      {"-0.5", true, -0.5, -0.5f},
      {"+2", true, 2.0, 2.0f},
      {"5.", true, 5.0, 5.0f},
      {".5", true, 0.5, 0.5f},
      {"-.5", true, -0.5, -0.5f},
      {"1e3", true, 1000.0, 1000.0f},
      {"1E+3", true, 1000.0, 1000.0f},
      {"2.5e-1", true, 0.25, 0.25f},
      {"0.1", true, 0.1, 0.1f},  // each type's own nearest value
      {"16777217", true, 16777217.0, 16777216.0f},
      {"3.4028235e38", true, 3.4028235e38, std::numeric_limits<float>::max()},
      {"3.4028236e38", true, 3.4028236e38, static_cast<float>(inf)},
      {"1e39", true, 1e39, static_cast<float>(inf)},
      {"-1e39", true, -1e39, -static_cast<float>(inf)},
      {"1e400", true, inf, static_cast<float>(inf)},
      {"-1e400", true, -inf, -static_cast<float>(inf)},
      {"1e-50", true, 1e-50, 0.0f},
      {"1e-400", true, 0.0, 0.0f},
      {"0.000000000001e99999999999999999999", true, inf, static_cast<float>(inf)},
      {"1000000000000e-99999999999999999999", true, 0.0, 0.0f},
      {"0e999999", true, 0.0, 0.0f},
      {"inf", true, inf, static_cast<float>(inf)},
      {"-Infinity", true, -inf, -static_cast<float>(inf)},
      {"+INF", true, inf, static_cast<float>(inf)},
      {"nan", true, NAN, NAN},
      {"-NaN", true, NAN, NAN},
      {"", false, 0, 0},
      {"+", false, 0, 0},
      {".", false, 0, 0},
      {"-.", false, 0, 0},
      {"e5", false, 0, 0},
      {"1e", false, 0, 0},
      {"1e+", false, 0, 0},
      {" 1", false, 0, 0},
      {"1 ", false, 0, 0},
      {"0x10", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"1,5", false, 0, 0},
      {"infinit", false, 0, 0},
      {"infinityy", false, 0, 0},
      {"nan(1)", false, 0, 0},
      {"--1", false, 0, 0},
      {"word", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    auto d = cli::parse_number<double>("cull", c.text);
    auto f = cli::parse_number<float>("min-shift", c.text);
    ASSERT_EQ(d.ok(), c.ok);
    ASSERT_EQ(f.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(f.error(), std::string("--min-shift expects a number, got '") + c.text + "'");
      continue;
    }
    if (std::isnan(c.as_double)) {
      EXPECT_TRUE(std::isnan(*d));
      EXPECT_TRUE(std::isnan(*f));
    } else {
      EXPECT_EQ(*d, c.as_double);
      EXPECT_EQ(*f, c.as_float);
    }
  }
  // The sign of a zero survives, also past the range.
  EXPECT_TRUE(std::signbit(*cli::parse_number<double>("cull", "-1e-400")));
  EXPECT_TRUE(std::signbit(*cli::parse_number<float>("min-shift", "-1e-50")));
  // A subnormal result is kept.
  EXPECT_GT(*cli::parse_number<double>("cull", "4e-320"), 0.0);
  EXPECT_GT(*cli::parse_number<float>("min-shift", "1e-45"), 0.0f);
}

// ---- parse -------------------------------------------------------------------

TEST(CliParse, ArgumentErrorsAreReportedWithStatusOne) {
  TempDir dir;
  const std::string d = dir.str("shots");
  const std::string other = dir.str("other");
  fs::create_directories(d);
  fs::create_directories(other);
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string file = dir.str("file.txt");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--levels"}, "--levels expects a value"},
      {{d, "--output"}, "--output expects a value"},
      {{d, "--batch-format"}, "--batch-format expects a value"},
      {{d, "--slab-format"}, "--slab-format expects a value"},
      {{"--slab"}, "--slab expects a value"},
      {{d, "--slab", "4"}, "--slab expects a value"},
      {{d, "--slab", "x"}, "--slab expects a number, got 'x'"},
      {{d, "--slab", "x", "y"}, "--slab expects a number, got 'x'"},
      {{d, "--slab", "4", "-1"}, "--slab expects a number, got '-1'"},
      {{d, "--quality", "256"}, "--quality expects a number, got '256'"},
      {{d, "--quality", "-1"}, "--quality expects a number, got '-1'"},
      {{d, "--quality", ""}, "--quality expects a number, got ''"},
      {{d, "--workers", "-2"}, "--workers expects a number, got '-2'"},
      {{d, "--reference", "1.5"}, "--reference expects a number, got '1.5'"},
      {{d, "--min-shift", "five"}, "--min-shift expects a number, got 'five'"},
      // NaN compares false with every shift and every score: it would snap
      // no warp, and pass no frame, without a word.
      {{d, "--min-shift", "nan"}, "--min-shift expects a number other than NaN, got 'nan'"},
      {{d, "--min-shift", "-NaN"}, "--min-shift expects a number other than NaN, got '-NaN'"},
      {{d, "--cull", "nan"}, "--cull expects a number other than NaN, got 'nan'"},
      {{d, "--cull", "-NaN", "--no-align"}, "--cull expects a number other than NaN, got '-NaN'"},
      {{"--cull", "NAN", d}, "--cull expects a number other than NaN, got 'NAN'"},
      {{d, "--sharpness", "4,0"}, "--sharpness expects a number, got '4,0'"},
      // Weights raised past the bound overflow, and a negative exponent makes
      // the weight of a flat patch infinite: either gives a black image.
      {{d, "--sharpness", "nan"}, "--sharpness expects a number from 0 to 6.23, got 'nan'"},
      {{d, "--sharpness", "inf"}, "--sharpness expects a number from 0 to 6.23, got 'inf'"},
      {{d, "--sharpness", "-Infinity"}, "--sharpness expects a number from 0 to 6.23, got '-Infinity'"},
      {{d, "--sharpness", "1e30"}, "--sharpness expects a number from 0 to 6.23, got '1e30'"},
      {{d, "--sharpness", "20"}, "--sharpness expects a number from 0 to 6.23, got '20'"},
      {{d, "--sharpness", "6.2300005"}, "--sharpness expects a number from 0 to 6.23, got '6.2300005'"},
      {{d, "--sharpness", "-1"}, "--sharpness expects a number from 0 to 6.23, got '-1'"},
      {{d, "--sharpness", "-1e-45"}, "--sharpness expects a number from 0 to 6.23, got '-1e-45'"},
      {{"--levels", "many", "--help"}, "--levels expects a number, got 'many'"},
      {{d, "--levels", "65"}, "--levels expects at most 64, got '65'"},
      {{d, "--levels", "1000000000"}, "--levels expects at most 64, got '1000000000'"},
      {{d, "--levels", "18446744073709551615"},
       "--levels expects at most 64, got '18446744073709551615'"},
      {{d, "--levels", "18446744073709551616"},
       "--levels expects a number, got '18446744073709551616'"},
      {{"-v"}, "unrecognised option '-v'"},
      {{"-"}, "unrecognised option '-'"},
      {{"--HELP"}, "unrecognised option '--HELP'"},
      {{"--output=x.png", d}, "unrecognised option '--output=x.png'"},
      {{"-hV"}, "unrecognised option '-hV'"},
      {{"-5"}, "unrecognised option '-5'"},
      {{"--bogus", "--help"}, "unrecognised option '--bogus'"},
      {{d, other}, "unexpected argument '" + other + "'"},
      {{""}, "'' is not a directory."},
      {{file}, "'" + file + "' is not a directory."},
      {{dir.str("missing")}, "'" + dir.str("missing") + "' is not a directory."},
      {{d, "--batch-format", "png"}, "--batch-format only applies with --batch"},
      {{"--batch", d, "--batch-format", "gif"},
       "--batch-format expects inherit or one of jpg, jpeg, png, tif, tiff, webp, got 'gif'"},
      {{"--batch", d, "--batch-format", "..."},
       "--batch-format expects inherit or one of jpg, jpeg, png, tif, tiff, webp, got '...'"},
      {{"--batch", d, "--batch-format", ""},
       "--batch-format expects inherit or one of jpg, jpeg, png, tif, tiff, webp, got ''"},
      {{d, "--batch", other}, "give either a folder or --batch FOLDER, not both"},
      {{d, "--batch", other, "--batch-format", "bmp"},
       "--batch-format expects inherit or one of jpg, jpeg, png, tif, tiff, webp, got 'bmp'"},
      {{"--timings"}, "the following arguments are required: folder (or --batch FOLDER)"},
      {{"--cull"}, "the following arguments are required: folder (or --batch FOLDER)"},
      {{"--batch", file}, "'" + file + "' is not a directory."},
      {{"--batch", d, "--output", "results.JPG"},
       "with --batch, --output is the folder to write results into, not a file: 'results.JPG'"},
      {{"--batch", d, "--output", "out/r.WebP"},
       "with --batch, --output is the folder to write results into, not a file: 'out/r.WebP'"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(refusal(c.args), c.message);
    const Captured r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
}

TEST(CliParse, FolderRunOptions) {
  TempDir dir;
  const std::string d = dir.str("shots");
  fs::create_directories(d);

  const CliOptions plain = parsed({d});
  ASSERT_TRUE(plain.folder);
  EXPECT_EQ(*plain.folder, d);
  const auto* folder = std::get_if<config::Folder>(&plain.config.images);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->path, fs::path(d));
  EXPECT_EQ(plain.config.reference, -1);
  EXPECT_EQ(plain.config.min_shift, 5.0f);
  EXPECT_EQ(plain.config.sharpness, 4.0f);
  EXPECT_EQ(plain.config.levels, 0u);
  EXPECT_EQ(plain.config.workers, 0u);
  EXPECT_FALSE(plain.config.cull);
  EXPECT_FALSE(plain.config.slab);
  EXPECT_FALSE(plain.batch || plain.batch_format || plain.output || plain.slab_format || plain.quality);
  EXPECT_FALSE(plain.output_steps || plain.only_slab || plain.timings || plain.config.only_slab);

  const CliOptions all = parsed({"--no-align", "--global-align", "--full-res", "--no-rotation",
                                 "--no-scale", "--no-shear", "--no-translation", "--keep-size",
                                 "--crop", "--no-fill", "--recursive-slab", "--output-steps",
                                 "--only-slab", "--timings", d, "--no-align"});
  const auto& c = all.config;
  EXPECT_TRUE(c.no_align && c.global_align && c.full_res && c.no_rotation && c.no_scale &&
              c.no_shear && c.no_translation && c.keep_size && c.crop && c.no_fill &&
              c.recursive_slab && c.only_slab);
  EXPECT_TRUE(all.output_steps && all.only_slab && all.timings);

  const CliOptions values =
      parsed({d, "--quality", "+7", "--reference", "-2", "--output", "a.png", "--output", "b.tif",
              "--min-shift", "2.5", "--levels", "64", "--sharpness", "+6.23", "--workers", "3",
              "--slab", "4", "1", "--slab-format", "..PNG"});
  EXPECT_EQ(values.quality, std::optional<std::uint8_t>(7));
  EXPECT_EQ(values.config.reference, -2);
  EXPECT_EQ(values.output, "b.tif");
  EXPECT_EQ(values.config.min_shift, 2.5f);
  EXPECT_EQ(values.config.levels, 64u);
  EXPECT_EQ(values.config.sharpness, 6.23f);
  EXPECT_EQ(parsed({d, "--sharpness", "-0"}).config.sharpness, 0.0f);
  // Any shift but NaN, read as a 32-bit float: a negative one snaps no warp,
  // as 0 does, and an infinite one (a number past the float range is one)
  // every warp that only moves a little.
  const float inf = std::numeric_limits<float>::infinity();
  const struct { const char* text; float value; } shifts[] = {
      {"0", 0.0f},       {"-0", 0.0f},         {"-1", -1.0f},
      {"-1e-45", -1e-45f}, {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", inf},     {"1e308", inf},       {"inf", inf},
      {"-Infinity", -inf}, {"-1e39", -inf},
  };
  for (const auto& s : shifts) EXPECT_EQ(parsed({d, "--min-shift", s.text}).config.min_shift, s.value) << s.text;
  EXPECT_EQ(values.config.workers, 3u);
  ASSERT_TRUE(values.config.slab);
  EXPECT_EQ(values.config.slab->size, 4u);
  EXPECT_EQ(values.config.slab->overlap, 1u);
  EXPECT_EQ(values.slab_format, "..PNG");  // cleaned only where it is used
  EXPECT_EQ(cli::slab_extension(values), "PNG");
  // The slab format is not judged here: a run that saves no slab ignores it,
  // and one that does says what became of each slab.
  for (const char* format : {"jpg", "JPEG", ".png", "tif", "..Tiff", "WEBP", "jfif", "JFIF", "xyz", "...", "",
                             "inherit", "png/x", "tif.gz"}) {
    EXPECT_EQ(parsed({d, "--slab-format", format}).slab_format, format);
    EXPECT_EQ(parsed({d, "--slab", "3", "1", "--only-slab", "--slab-format", format}).slab_format, format);
  }

  // A value option takes the next argument whatever it looks like.
  EXPECT_EQ(parsed({d, "--output", "--help"}).output, "--help");
  EXPECT_EQ(parsed({"--output", "-h", d}).output, "-h");
}

TEST(CliParse, CullThreshold) {
  TempDir dir;
  const std::string d = dir.str("shots");
  fs::create_directories(d);
  fs::create_directories(dir.path() / "0.25");

  EXPECT_EQ(parsed({d, "--cull"}).config.cull, 0.6);
  EXPECT_EQ(parsed({d, "--cull", "0.3"}).config.cull, 0.3);
  EXPECT_EQ(parsed({d, "--cull", "-0.5"}).config.cull, -0.5);
  EXPECT_EQ(parsed({"--cull", "0.2", d, "--cull"}).config.cull, 0.6);
  // Any threshold but NaN: -inf keeps every frame, inf only the two best.
  const double inf = std::numeric_limits<double>::infinity();
  const struct { const char* text; double value; } thresholds[] = {
      {"-inf", -inf}, {"inf", inf}, {"-Infinity", -inf}, {"+INF", inf}, {"1e309", inf}, {"-1e309", -inf},
  };
  for (const auto& t : thresholds) {
    EXPECT_EQ(parsed({d, "--cull", t.text}).config.cull, t.value) << t.text;
    EXPECT_EQ(parsed({"--cull", t.text, d}).config.cull, t.value) << t.text;
  }

  // An option after --cull is scanned as usual.
  const CliOptions next_option = parsed({d, "--cull", "--no-align"});
  EXPECT_EQ(next_option.config.cull, 0.6);
  EXPECT_TRUE(next_option.config.no_align);

  // A word that is no number is left for the scan: here it becomes FOLDER.
  const CliOptions word = parsed({"--cull", d});
  EXPECT_EQ(word.config.cull, 0.6);
  EXPECT_EQ(word.folder, d);

  // A folder whose name reads as a number is taken as the threshold.
  WorkingDir cwd(dir.path());
  EXPECT_EQ(refusal({"--cull", "0.25"}),
            "the following arguments are required: folder (or --batch FOLDER)");
  const CliOptions numeric = parsed({"0.25", "--cull", "1e3"});
  EXPECT_EQ(numeric.folder, "0.25");
  EXPECT_EQ(numeric.config.cull, 1000.0);
  // So is one whose name reads as a number that is no threshold: refused
  // as the threshold, not taken as the folder.
  fs::create_directories(dir.path() / "nan");
  EXPECT_EQ(refusal({"--cull", "nan"}), "--cull expects a number other than NaN, got 'nan'");
}

TEST(CliParse, BatchOptions) {
  TempDir dir;
  const std::string b = dir.str("batch");
  fs::create_directories(b);

  const CliOptions plain = parsed({"--batch", b});
  EXPECT_EQ(plain.batch, b);
  EXPECT_FALSE(plain.folder);
  EXPECT_FALSE(plain.batch_format);
  const auto* folder = std::get_if<config::Folder>(&plain.config.images);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->path.empty());

  struct Format {
    const char* given;
    const char* stored;
  } formats[] = {{"..TIFF", "tiff"}, {"inherit", "inherit"}, {"INHERIT", "inherit"},
                 {".jpeg", "jpeg"},  {"WebP", "webp"},       {"tif", "tif"}};
  for (const Format& f : formats) {
    EXPECT_EQ(parsed({"--batch", b, "--batch-format", f.given}).batch_format, f.stored) << f.given;
  }

  // --output with --batch names a folder, which need not exist yet.
  EXPECT_EQ(parsed({"--batch", b, "--output", dir.str("not/yet")}).output, dir.str("not/yet"));
  EXPECT_EQ(parsed({"--batch", b, "--output", dir.str("results.d")}).output, dir.str("results.d"));
}

// ---- naming ------------------------------------------------------------------

TEST(CliNaming, ResultAndSlabFolders) {
  CliOptions o;
  EXPECT_EQ(cli::result_file(o, "shots"), fs::path("shots/stacked.jpg"));
  EXPECT_EQ(cli::result_file(o, "shots/"), fs::path("shots/stacked.jpg"));
  o.output = "elsewhere/r.png";
  EXPECT_EQ(cli::result_file(o, "shots"), fs::path("elsewhere/r.png"));

  struct Case {
    const char* result;
    const char* slabs;
  } cases[] = {
      {"shots/stacked.jpg", "shots/tessaplane_slabs"},
      {"result.png", "tessaplane_slabs"},
      {"out/a.tif", "out/tessaplane_slabs"},
      {"/abs/out/a.tif", "/abs/out/tessaplane_slabs"},
      {"/a.tif", "/tessaplane_slabs"},
      {"./a.tif", "./tessaplane_slabs"},
      {"a/b/", "a/tessaplane_slabs"},
      {"a//b", "a/tessaplane_slabs"},
      {"a/./b/.", "a/tessaplane_slabs"},
      {"a/..", "a/tessaplane_slabs"},
      {".", "tessaplane_slabs"},
      {"..", "tessaplane_slabs"},
      {"/", "./tessaplane_slabs"},
      {"", "./tessaplane_slabs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::slab_folder_for(c.result).native(), c.slabs) << "'" << c.result << "'";
  }

  CliOptions s;
  EXPECT_EQ(cli::slab_extension(s), "tiff");
  s.slab_format = ".PNG";
  EXPECT_EQ(cli::slab_extension(s), "PNG");
  s.slab_format = "...";
  EXPECT_EQ(cli::slab_extension(s), "");
}

TEST(CliNaming, InheritedExtensionVote) {
  struct Case {
    std::vector<fs::path> files;
    const char* want;
  };
  const Case cases[] = {
      {{"s/a.png", "s/b.jpg", "s/c.jpg"}, "jpg"},
      {{"s/a.png", "s/b.jpg"}, "png"},
      {{"s/A.JPG", "s/b.jpeg"}, "jpg"},
      {{"s/a.jpeg", "s/b.jpg", "s/c.JPEG"}, "jpeg"},
      {{"s/a.tif", "s/b.TIFF", "s/c.tiff", "s/d.TIF", "s/e.Tif"}, "tif"},
      {{"s/x.WEBP"}, "webp"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::inherited_extension(c.files), c.want) << c.files.front();
}

// ---- timings and hooks -------------------------------------------------------

TEST(CliTimings, PeriodsAddUpPerStage) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  cli::StageTimings t;
  EXPECT_FALSE(t.current());
  t.enter(Stage::Loading, t0);
  t.enter(Stage::Loading, t0 + milliseconds(500));  // the running stage: no change
  t.enter(Stage::Aligning, t0 + seconds(1));
  t.enter(Stage::Loading, t0 + milliseconds(3'700));
  ASSERT_TRUE(t.current());
  EXPECT_EQ(t.current()->first, Stage::Loading);
  t.close(t0 + milliseconds(4'300));
  EXPECT_FALSE(t.current());
  t.close(t0 + seconds(9));  // nothing running: nothing added

  ASSERT_EQ(t.totals().size(), 2u);
  EXPECT_EQ(t.totals()[0].first, Stage::Loading);  // keeps its first place
  EXPECT_EQ(t.totals()[0].second.secs, 1u);        // 1.0 + 0.6
  EXPECT_EQ(t.totals()[0].second.nanos, 600'000'000u);
  EXPECT_EQ(t.totals()[1].first, Stage::Aligning);
  EXPECT_EQ(t.totals()[1].second.secs, 2u);
  EXPECT_EQ(t.totals()[1].second.nanos, 700'000'000u);

  // A clock reading before the start counts as no time.
  t.enter(Stage::Complete, t0 + seconds(10));
  t.close(t0 + seconds(5));
  EXPECT_EQ(t.totals().back().first, Stage::Complete);
  EXPECT_EQ(t.totals().back().second.secs, 0u);
  EXPECT_EQ(t.totals().back().second.nanos, 0u);

  cli::Duration d{1, 999'999'999};
  d += cli::Duration{0, 2};
  EXPECT_EQ(d.secs, 2u);
  EXPECT_EQ(d.nanos, 1u);
}

TEST(CliTimings, ReportLayout) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  cli::StageTimings t;
  t.enter(Stage::Loading, t0);
  t.enter(Stage::Slabbing, t0 + milliseconds(250));
  t.enter(Stage::Stacking, t0 + milliseconds(1250));
  t.close(t0 + milliseconds(123'456));
  const std::string report = cli::timings_report(t, cli::Duration{200, 0}, 8);
  EXPECT_EQ(report,
            "\nTimings\n"
            "  threads        8 available\n"
            "  loading          0.25s   0.1%\n"
            "  slabbing         1.00s   0.5%\n"
            "  stacking       122.21s  61.1%\n"
            "  total          200.00s\n");
  // A zero total cannot give a percentage: it shows as NaN, not garbage.
  cli::StageTimings z;
  z.enter(Stage::Complete, t0);
  z.close(t0);
  EXPECT_TRUE(contains(cli::timings_report(z, cli::Duration{}, 0),
                       "  complete         0.00s   NaN%\n  total            0.00s\n"));
}

TEST(CliHooks, ProgressLines) {
  CliOptions quiet;
  CliOptions timed;
  timed.timings = true;
  cli::StageTimings t;

  testing::internal::CaptureStdout();
  cli::cli_progress_hook(quiet, t, 1.0, Stage::Complete, "Complete");
  cli::cli_progress_hook(quiet, t, 0.3, Stage::Stacking, "Stacking...");
  cli::cli_progress_hook(quiet, t, 0.0, Stage::Loading, "Loading images...");
  cli::cli_progress_hook(quiet, t, 0.3, Stage::Slabbing, "");
  cli::cli_progress_hook(quiet, t, 0.12345, Stage::Aligning, "Image 2 \xE2\x80\x93 ok");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  100.0%  Complete\n"
            "   30.0%  Stacking...\n"
            "    0.0%  Loading images...\n"
            "   12.3%  Image 2 \xE2\x80\x93 ok\n");
  EXPECT_FALSE(t.current());  // without --timings nothing is kept

  testing::internal::CaptureStdout();
  cli::cli_progress_hook(timed, t, 0.3, Stage::Slabbing, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(t.current());  // an empty message still switches the stage
  EXPECT_EQ(t.current()->first, Stage::Slabbing);
}

// ---- folder runs -------------------------------------------------------------

TEST(CliFolderRun, DefaultResultInTheFolder) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 4);
  const std::vector<Source> frames = frames_in(shots);

  const Captured c = run(with_fast({shots.string(), "--cull", "-1"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  const auto lines = lines_of(c.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "    0.0%  Loading images...");
  EXPECT_TRUE(contains(c.out, "    5.0%  Culled 0/4 image(s); 4 frame(s) remaining.\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "  100.0%  Complete\n"));
  EXPECT_TRUE(has_lines(c.out, {"Saved: " + (shots / "stacked.jpg").string() + " (#.##s)", kDone}, true))
      << c.out;
  EXPECT_EQ(head_bytes(shots / "stacked.jpg", 3), "\xFF\xD8\xFF");
  EXPECT_FALSE(fs::exists(shots / "tessaplane_slabs"));
  // The four frames fused, at quality 95: closer to the scene than even the
  // least blurred frame.
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(frames)));
  auto result = image_source::load_file(shots / "stacked.jpg");
  auto least_blurred = image_source::load_file(*frames[1].file());
  ASSERT_TRUE(result && least_blurred);
  EXPECT_LT(scene_error(*result, sharp_scene(7)), 0.5 * scene_error(*least_blurred, sharp_scene(7)));

  // The result is an image of the folder too: a second run stacks it as well.
  const Captured again = run(with_fast({shots.string(), "--cull", "-1"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "Culled 0/5 image(s); 5 frame(s) remaining.\n")) << again.out;
  const ImageBuf of_five = fused(frames_in(shots));

  // JPEG quality reaches the encoder: 95 unless given.
  const fs::path high = dir.path() / "high.jpg", low = dir.path() / "low.jpg";
  ASSERT_EQ(run(with_fast({shots.string(), "--output", high.string()})).status, 0);
  ASSERT_EQ(run(with_fast({shots.string(), "--output", low.string(), "--quality", "5"})).status, 0);
  EXPECT_LT(fs::file_size(low) * 2, fs::file_size(high));
  EXPECT_TRUE(holds_image(high, of_five, 95));
  EXPECT_TRUE(holds_image(low, of_five, 5));
}

TEST(CliFolderRun, OutputPathDecidesTheSlabFolder) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 4);
  WorkingDir cwd(dir.path());
  // Slabs of frames 1-3 and 3-4, then the two slab images fused.
  const std::vector<ImageBuf> slabs = slabs_of(frames_in(shots), 3, 1);
  ASSERT_EQ(slabs.size(), 2u);
  const ImageBuf result = fused(slabs);

  // A bare file name: result and slab folder in the working folder.
  const Captured bare = run(with_fast({"shots", "--output", "result.png", "--slab", "3", "1",
                                       "--output-steps", "--quality", "80"}));
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(head_bytes(dir.path() / "result.png", 4), "\x89PNG");
  EXPECT_EQ(files_in(dir.path() / "tessaplane_slabs"),
            (std::vector<std::string>{"slab_1_001.tiff", "slab_1_002.tiff"}));
  EXPECT_TRUE(has_lines(bare.out, {"    Saved: tessaplane_slabs/slab_1_001.tiff (#.##s)"})) << bare.out;
  EXPECT_TRUE(contains(bare.out, "\nSaved: result.png ("));
  EXPECT_TRUE(holds_image(dir.path() / "result.png", result));
  EXPECT_TRUE(holds_image(dir.path() / "tessaplane_slabs/slab_1_001.tiff", slabs[0]));
  EXPECT_TRUE(holds_image(dir.path() / "tessaplane_slabs/slab_1_002.tiff", slabs[1]));

  // A result inside a folder that does not exist: the slab folder is made
  // there first, so the save finds its folder.
  const Captured nested = run(with_fast({"shots", "--output", "out/a.tif", "--slab", "3", "1",
                                         "--output-steps"}));
  ASSERT_EQ(nested.status, 0) << nested.err;
  EXPECT_TRUE(holds_image(dir.path() / "out/a.tif", result));
  EXPECT_EQ(files_in(dir.path() / "out/tessaplane_slabs"),
            (std::vector<std::string>{"slab_1_001.tiff", "slab_1_002.tiff"}));

  // Without slabs the missing folder is not created: the save fails.
  const Captured missing = run(with_fast({"shots", "--output", "nowhere/a.png"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: could not ")) << missing.err;
  EXPECT_TRUE(contains(missing.err, "'nowhere/a.png'")) << missing.err;
  EXPECT_EQ(count_of(missing.err, "\n"), 1u);
  EXPECT_FALSE(contains(missing.out, "Done ("));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// A result that cannot be saved is reported before any frame is loaded, with
// the message the save gives, and nothing is written.
TEST(CliFolderRun, UnsavableOutputIsRefusedBeforeTheWork) {
  TempDir dir;
  write_stack(dir.path() / "shots", 3);
  fs::create_directories(dir.path() / "folder");
  fs::create_directories(dir.path() / "taken.png");
  // A FIFO (with no reader: a save that opened it would wait for ever).
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0644), 0);
  fs::create_symlink("fifo.png", dir.path() / "to_fifo.jpg");
  WorkingDir cwd(dir.path());
  const ImageBuf probe(Img<std::uint8_t>::zeros(2, 2, 3));
  const struct { std::vector<std::string> extra; std::string output; } cases[] = {
      {{}, "out.xyz"},
      {{}, ""},
      {{}, "nowhere/a.png"},
      {{}, "nowhere/a.jpg"},
      {{}, "folder"},
      {{}, "taken.png"},
      {{}, "shots/f00.jpg/x.png"},
      {{}, "fifo.png"},
      {{}, "to_fifo.jpg"},
      {{"--slab", "2", "1", "--output-steps"}, "to_fifo.jpg"},
      // Slab images would make the missing folder; the format is still known.
      {{"--slab", "2", "1", "--output-steps"}, "later/a.xyz"},
      {{"--slab", "2", "1"}, "nowhere/a.tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"shots", "--output", c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Captured r = run(with_fast(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto saved = image_source::save_image(probe, c.output, 95);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(r.err, "Error: " + saved.error().text() + "\n");
  }
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"fifo.png", "folder", "shots", "taken.png", "to_fifo.jpg"}));
  EXPECT_EQ(files_in(dir.path() / "shots"), (std::vector<std::string>{"f00.jpg", "f01.jpg", "f02.jpg"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "taken.png"));
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo.png"));

  // A run that stops at its slabs saves no result and checks none.
  const Captured slabs = run(with_fast({"shots", "--output", "out.xyz", "--slab", "2", "1", "--only-slab"}));
  EXPECT_EQ(slabs.status, 0) << slabs.err;
}

// Errors and lines that name a path or an argument holding a line break stay
// one line, the break written as Python's repr writes it.
TEST(CliMessages, PathsWithLineBreaksStayOnOneLine) {
  TempDir dir;
  write_stack(dir.path() / "shots", 2);
  write_stack(dir.path() / "one\nframe", 1);
  write_stack(dir.path() / "bad\nframe", 2);
  std::ofstream(dir.path() / "bad\nframe" / "f01.jpg") << "not a jpeg";
  write_stack(dir.path() / "batch" / "set\nname", 1);
  WorkingDir cwd(dir.path());
  const struct { std::vector<std::string> args; std::string err; } cases[] = {
      {{"no\nfolder"}, "Error: 'no\\nfolder' is not a directory.\n"},
      {{"--batch", "no\nbatch"}, "Error: 'no\\nbatch' is not a directory.\n"},
      {{"shots", "extra\nargument"}, "Error: unexpected argument 'extra\\nargument'\n"},
      {{"--bad\noption"}, "Error: unrecognised option '--bad\\noption'\n"},
      {{"--batch", "batch", "--output", "r\n.png"},
       "Error: with --batch, --output is the folder to write results into, not a file: 'r\\n.png'\n"},
      {{"shots", "--output", "no\nwhere/a.png"},
       "Error: could not write image 'no\\nwhere/a.png': No such file or directory (os error 2)\n"},
      {{"one\nframe"}, "Error: Need at least 2 images in 'one\\nframe', found 1.\n"},
      {{"bad\nframe", "--no-align"}, "Error: could not read image 'bad\\nframe/f01.jpg': *\n"},
      {{"--batch", "batch"},
       "Error in set\\nname: Need at least 2 images in 'batch/set\\nname', found 1.\n"
       "Error: 1 set(s) failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Captured r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(line_matches(r.err, c.err)) << r.err;
  }
  const Captured batch = run({"--batch", "batch", "--output", "out\nput"});
  EXPECT_TRUE(has_lines(batch.out, {"[1/1] set\\nname", "    0.0%  Loading images...", "",
                                    "Stacked 0 of 1 sets into out\\nput", "Failed: set\\nname"}))
      << batch.out;
}

TEST(CliFolderRun, SlabFormatsAndWriteFailures) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 4);
  const std::vector<ImageBuf> slabs = slabs_of(frames_in(shots), 3, 1);

  // The extension's letter case is kept in the name; the format still follows it.
  const Captured png = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps",
                                      "--slab-format", ".PNG"}));
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(files_in(shots / "tessaplane_slabs"),
            (std::vector<std::string>{"slab_1_001.PNG", "slab_1_002.PNG"}));
  EXPECT_EQ(head_bytes(shots / "tessaplane_slabs/slab_1_001.PNG", 4), "\x89PNG");
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_001.PNG", slabs[0]));
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_002.PNG", slabs[1]));
  fs::remove_all(shots / "tessaplane_slabs");
  fs::remove(shots / "stacked.jpg");

  // JPEG slabs are written at the result's quality.
  const Captured jpeg = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps",
                                       "--slab-format", "jpg", "--quality", "5"}));
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_001.jpg", slabs[0], 5));
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_002.jpg", slabs[1], 5));
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(slabs), 5));
  fs::remove_all(shots / "tessaplane_slabs");
  fs::remove(shots / "stacked.jpg");

  // A format no save writes: beside a result, each slab is a warning and the
  // result is saved; a run that stops at its slabs could save nothing, so it
  // is refused before the work, with what the save of its first slab says.
  const auto unwritable = [&](const char* name) {
    return "could not write image " + image_source::in_quotes((shots / "tessaplane_slabs" / name).native()) +
           ": the image format could not be determined from the file extension";
  };
  const Captured steps = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps", "--slab-format", "bmp"}));
  EXPECT_EQ(steps.status, 0);
  EXPECT_EQ(steps.err,
            "Warning: " + unwritable("slab_1_001.bmp") + "\nWarning: " + unwritable("slab_1_002.bmp") + "\n");
  EXPECT_FALSE(contains(steps.out, "    Saved: ")) << steps.out;
  EXPECT_TRUE(has_lines(steps.out, {"Saved: " + (shots / "stacked.jpg").string() + " (#.##s)", kDone}, true))
      << steps.out;
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(slabs)));
  fs::remove_all(shots / "tessaplane_slabs");
  fs::remove(shots / "stacked.jpg");
  const Captured only = run(with_fast({shots.string(), "--slab", "3", "1", "--only-slab", "--slab-format", "bmp"}));
  EXPECT_EQ(only.status, 1);
  EXPECT_EQ(only.out, "");
  EXPECT_EQ(only.err, "Error: " + unwritable("slab_1_001.bmp") + "\n");
  EXPECT_FALSE(fs::exists(shots / "tessaplane_slabs"));
  // Slab settings that the run refuses end it as they would in any format.
  const Captured size = run(with_fast({shots.string(), "--slab", "2", "2", "--only-slab", "--slab-format", "bmp"}));
  EXPECT_EQ(size.status, 1);
  EXPECT_EQ(size.err, "Error: Slab OVERLAP must be >= 0 and < SIZE (2).\n");
  EXPECT_TRUE(contains(size.out, "Loading images...")) << size.out;
  EXPECT_FALSE(fs::exists(shots / "tessaplane_slabs"));

  // A slab file that cannot be written is a warning; the others and the
  // result are saved.
  fs::create_directories(shots / "tessaplane_slabs" / "slab_1_001.tiff");
  const Captured one = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps"}));
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(count_of(one.err, "Warning: "), 1u) << one.err;
  EXPECT_TRUE(contains(one.err, "slab_1_001.tiff")) << one.err;
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_002.tiff", slabs[1]));
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(slabs)));
  EXPECT_TRUE(has_lines(one.out, {"Saved: " + (shots / "stacked.jpg").string() + " (#.##s)", kDone}, true))
      << one.out;
  fs::remove(shots / "stacked.jpg");

  // Nor is a FIFO (nor a device) in a slab's place written, or waited on:
  // one line says so and it stays as it was.
  fs::remove_all(shots / "tessaplane_slabs");
  fs::create_directories(shots / "tessaplane_slabs");
  const fs::path fifo = shots / "tessaplane_slabs" / "slab_1_001.tiff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const Captured piped = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps"}));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "Warning: could not write image '" + fifo.string() + "': not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(holds_image(shots / "tessaplane_slabs/slab_1_002.tiff", slabs[1]));
  fs::remove(shots / "stacked.jpg");

  // A slab folder that cannot be created: one warning per slab.
  fs::remove_all(shots / "tessaplane_slabs");
  std::ofstream(shots / "tessaplane_slabs") << "in the way";
  const Captured blocked = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps"}));
  EXPECT_EQ(blocked.status, 0);
  const std::string warning = "Warning: could not create " + (shots / "tessaplane_slabs").string() + "\n";
  EXPECT_EQ(blocked.err, warning + warning);
}

TEST(CliFolderRun, OnlySlab) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 10);
  const std::vector<Source> frames = frames_in(shots);
  const std::vector<ImageBuf> slabs = slabs_of(frames, 4, 1);

  const Captured c = run(with_fast({shots.string(), "--only-slab", "--slab", "4", "1"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(files_in(shots / "tessaplane_slabs"),
            (std::vector<std::string>{"slab_1_001.tiff", "slab_1_002.tiff", "slab_1_003.tiff"}));
  // Frames 1-4, 4-7 and 7-10 fused; each closer to the scene than even the
  // least blurred frame.
  auto least_blurred = image_source::load_file(*frames[1].file());
  ASSERT_TRUE(least_blurred);
  ASSERT_EQ(slabs.size(), 3u);
  for (std::size_t k = 0; k < slabs.size(); ++k) {
    const fs::path file = shots / "tessaplane_slabs" / ("slab_1_00" + std::to_string(k + 1) + ".tiff");
    EXPECT_TRUE(holds_image(file, slabs[k]));
    EXPECT_LT(scene_error(slabs[k], sharp_scene(7)), 0.5 * scene_error(*least_blurred, sharp_scene(7))) << k;
  }
  EXPECT_FALSE(fs::exists(shots / "stacked.jpg"));
  EXPECT_EQ(count_of(c.out, "    Saved: "), 3u);
  EXPECT_TRUE(has_lines(c.out, {"Slabs saved to: " + (shots / "tessaplane_slabs").string(),
                               "Produced 3 slab(s)", kDone},
                        true))
      << c.out;
}

TEST(CliFolderRun, OnlySlabWithUnsavedSlabsFails) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 10);

  // One slab write fails: the others are saved, and the folder is not
  // reported as holding the slabs.
  fs::create_directories(shots / "tessaplane_slabs" / "slab_1_002.tiff");
  const Captured one = run(with_fast({shots.string(), "--only-slab", "--slab", "4", "1"}));
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(count_of(one.err, "Warning: "), 1u) << one.err;
  EXPECT_TRUE(one.err.ends_with("\nError: could not save 1 of 3 slab image(s)\n")) << one.err;
  EXPECT_EQ(count_of(one.out, "    Saved: "), 2u) << one.out;
  EXPECT_TRUE(has_lines(one.out, {"Produced 3 slab(s)"}, true)) << one.out;
  EXPECT_FALSE(contains(one.out, "Slabs saved to")) << one.out;
  EXPECT_FALSE(contains(one.out, "Done ("));

  // The slab folder cannot be made: nothing is saved.
  fs::remove_all(shots / "tessaplane_slabs");
  std::ofstream(shots / "tessaplane_slabs") << "in the way";
  const Captured blocked = run(with_fast({shots.string(), "--only-slab", "--slab", "4", "1",
                                          "--timings"}));
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(count_of(blocked.err, "Warning: could not create "), 3u) << blocked.err;
  EXPECT_TRUE(blocked.err.ends_with("Error: could not save 3 of 3 slab image(s)\n"));
  EXPECT_FALSE(contains(blocked.out, "Slabs saved to")) << blocked.out;
  EXPECT_FALSE(contains(blocked.out, "    Saved: ")) << blocked.out;
  EXPECT_FALSE(contains(blocked.out, "Timings"));
}

TEST(CliFolderRun, OutputStepsWithoutSlabsChangesNothing) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 3);
  const std::vector<Source> frames = frames_in(shots);
  const Captured with = run(with_fast({shots.string(), "--output-steps"}));
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.err, "");
  EXPECT_FALSE(contains(with.out, "    Saved:"));
  EXPECT_FALSE(fs::exists(shots / "tessaplane_slabs"));
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(frames)));
}

TEST(CliFolderRun, LargestLevelCountRuns) {
  // The most --levels accepts is more than 64x48 frames hold: the fusion
  // uses the six they hold, says so, and stays close to the automatic two.
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 3);
  const fs::path automatic = dir.path() / "auto.png", most = dir.path() / "most.png";
  const Captured a = run(with_fast({shots.string(), "--output", automatic.string()}));
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_FALSE(contains(a.out, "pyramid levels"));
  const Captured c = run(with_fast({shots.string(), "--levels", "64", "--output", most.string()}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "   30.0%  Stacking...\n   30.0%  Using 6 pyramid levels, the most a 64x48 "
                              "image holds.\n   30.0%  Fusing (2 workers)...\n"))
      << c.out;
  auto x = image_source::load_file(automatic);
  auto y = image_source::load_file(most);
  ASSERT_TRUE(x && y);
  const auto& p = x->u8()->data;
  const auto& q = y->u8()->data;
  ASSERT_EQ(p.size(), q.size());
  double sum = 0;
  int largest = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const int d = std::abs(int(p[i]) - int(q[i]));
    sum += d;
    largest = std::max(largest, d);
  }
  EXPECT_LT(sum / static_cast<double>(p.size()), 2.0);
  EXPECT_LT(largest, 40);

  // Exactly the fusion with the six levels the frames hold, not one level
  // fewer; the automatic count and counts the frames hold are used as given.
  const std::vector<Source> frames = frames_in(shots);
  EXPECT_TRUE(holds_image(most, fused(frames, 6)));
  EXPECT_TRUE(holds_image(automatic, fused(frames, 2)));
  ASSERT_FALSE(same_image(fused(frames, 6), fused(frames, 5)));
  for (const std::size_t levels : {1u, 5u}) {
    SCOPED_TRACE(levels);
    const fs::path out = dir.path() / ("levels" + std::to_string(levels) + ".png");
    const Captured given = run(with_fast({shots.string(), "--levels", std::to_string(levels), "--output", out.string()}));
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_FALSE(contains(given.out, "pyramid levels")) << given.out;
    ASSERT_FALSE(same_image(fused(frames, levels), fused(frames, 2)));
    EXPECT_TRUE(holds_image(out, fused(frames, levels)));
  }
}

TEST(CliFolderRun, RecursiveSlabsWriteEveryLayer) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 9);
  const std::vector<Source> frames = frames_in(shots);
  // 9 frames in slabs of 3 sharing 1: four slabs, then two, then the final fusion.
  const Captured c = run(with_fast({shots.string(), "--slab", "3", "1", "--output-steps",
                                    "--recursive-slab"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(files_in(shots / "tessaplane_slabs"),
            (std::vector<std::string>{"slab_1_001.tiff", "slab_1_002.tiff", "slab_1_003.tiff",
                                      "slab_1_004.tiff", "slab_2_001.tiff", "slab_2_002.tiff"}));
  EXPECT_EQ(count_of(c.out, "    Saved: "), 6u);
  EXPECT_EQ(count_of(c.out, "\nSaved: "), 1u);

  // The second layer slabs the first layer's images the same way; the
  // result fuses the second layer's two.
  const std::vector<ImageBuf> first = slabs_of(frames, 3, 1);
  std::vector<Source> first_sources;
  for (const ImageBuf& img : first) first_sources.push_back(Source::array(img));
  const std::vector<ImageBuf> second = slabs_of(first_sources, 3, 1);
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_TRUE(holds_image(shots / "tessaplane_slabs" / ("slab_1_00" + std::to_string(k + 1) + ".tiff"), first[k]));
  }
  for (std::size_t k = 0; k < second.size(); ++k) {
    EXPECT_TRUE(holds_image(shots / "tessaplane_slabs" / ("slab_2_00" + std::to_string(k + 1) + ".tiff"), second[k]));
  }
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", fused(second)));
}

TEST(CliFolderRun, TimingsReport) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 5);
  const Captured c = run(with_fast({shots.string(), "--slab", "3", "1", "--cull", "--timings"}));
  ASSERT_EQ(c.status, 0) << c.err;
  auto row = [](std::string name) {
    name.append(14 - name.size(), ' ');
    return "  " + name + " *#.##s  *#.#%";
  };
  EXPECT_TRUE(has_lines(c.out,
                        {kDone, "", "Timings", "  threads        # available", row("loading"),
                         row("culling"), row("aligning"), row("slabbing"), row("stacking"),
                         row("complete"), "  total          *#.##s"},
                        true))
      << c.out;
}

TEST(CliFolderRun, EngineErrorEndsTheRun) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 4);
  const Captured c = run(with_fast({shots.string(), "--reference", "9", "--timings"}));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error: reference 9 is out of range (0\xE2\x80\x93" "3).\n");
  EXPECT_TRUE(c.out.starts_with("    0.0%  Loading images...\n")) << c.out;
  EXPECT_FALSE(contains(c.out, "Done ("));
  EXPECT_FALSE(contains(c.out, "Timings"));
  EXPECT_FALSE(fs::exists(shots / "stacked.jpg"));

  // Too few frames.
  const fs::path lone = dir.path() / "lone";
  write_stack(lone, 1);
  const Captured one = run({lone.string()});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "Error: Need at least 2 images in '" + lone.string() + "', found 1.\n");
}

// ---- batch runs ----------------------------------------------------------------

TEST(CliBatch, SetsAreFoundSortedAndNamed) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "a", 3);
  fs::create_directories(batch / "b");
  std::ofstream(batch / "b" / "notes.txt") << "no images";
  write_stack(batch / ".cache", 3);
  write_stack(batch / "tessaplane_slabs", 3);
  std::ofstream(batch / "readme.txt") << "x";
  write_stack(batch / "loose.jpg.d", 0);
  write_stack(dir.path() / "elsewhere", 3, ".jpg", "f", 8);
  fs::create_directory_symlink(dir.path() / "elsewhere", batch / "lnk");
  fs::create_symlink(batch / "readme.txt", batch / "file_link");

  const Captured c = run(with_fast({"--batch", batch.string()}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(count_of(c.out, "\nSkipping ") + c.out.starts_with("Skipping "), 2u) << c.out;
  EXPECT_TRUE(contains(c.out, "Skipping b: no images\n"));
  EXPECT_TRUE(contains(c.out, "Skipping loose.jpg.d: no images\n"));
  EXPECT_TRUE(contains(c.out, "\n[1/2] a\n    0.0%  Loading images...\n")) << c.out;
  EXPECT_LT(c.out.find("[1/2] a"), c.out.find("[2/2] lnk\n"));
  EXPECT_GT(c.out.find("[1/2] a"), c.out.find("Skipping loose.jpg.d"));
  EXPECT_GT(c.out.find("[1/2] a"), c.out.find("Skipping b"));
  EXPECT_TRUE(contains(c.out, "\nSaved: " + (batch / "a.jpg").string() + " ("));
  EXPECT_TRUE(contains(c.out, "\nSaved: " + (batch / "lnk.jpg").string() + " ("));
  EXPECT_TRUE(has_lines(c.out,
                        {"Saved: " + (batch / "lnk.jpg").string() + " (#.##s)", "",
                         "Stacked 2 of 2 sets into " + batch.string(), kDone},
                        true))
      << c.out;
  // Each set's own frames fused (the two sets show other scenes).
  const ImageBuf a = fused(frames_in(batch / "a")), lnk = fused(frames_in(dir.path() / "elsewhere"));
  ASSERT_FALSE(same_image(a, lnk));
  EXPECT_TRUE(holds_image(batch / "a.jpg", a));
  EXPECT_TRUE(holds_image(batch / "lnk.jpg", lnk));
  EXPECT_FALSE(fs::exists(batch / "b.jpg"));

  // discover_sets on its own: the same sets, with their image lists.
  testing::internal::CaptureStdout();
  auto sets = cli::discover_sets(batch, batch);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].name, "a");
  EXPECT_EQ((*sets)[0].images.size(), 3u);
  EXPECT_EQ((*sets)[1].name, "lnk");
  EXPECT_EQ((*sets)[1].path, batch / "lnk");
}

TEST(CliBatch, ByteOrderAndResultFormats) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  // Every set shows a scene of its own.
  write_stack(batch / "set1", 2, ".png", "f", 1);
  write_stack(batch / "Set2", 2, ".jpg", "f", 2);
  write_stack(batch / "Set10", 2, ".tif", "f", 10);
  // A mixed set: one PNG, two JPEGs; the vote gives jpg.
  write_stack(batch / "mixed", 1, ".png", "a", 3);
  write_stack(batch / "mixed", 2, ".jpg", "b", 3);
  const std::vector<std::string> sets = {"Set10", "Set2", "mixed", "set1"};
  std::vector<std::vector<Source>> frames;
  for (const std::string& set : sets) frames.push_back(frames_in(batch / set));

  const Captured c = run(with_fast({"--batch", batch.string()}));
  ASSERT_EQ(c.status, 0) << c.err;
  const std::size_t p10 = c.out.find("\n[1/4] Set10\n");
  const std::size_t p2 = c.out.find("\n[2/4] Set2\n");
  const std::size_t p1 = c.out.find("\n[3/4] mixed\n");
  const std::size_t pm = c.out.find("\n[4/4] set1\n");
  ASSERT_NE(p10, std::string::npos) << c.out;
  EXPECT_LT(p10, p2);
  EXPECT_LT(p2, p1);
  EXPECT_LT(p1, pm);
  const char* inherited[] = {"Set10.tif", "Set2.jpg", "mixed.jpg", "set1.png"};
  for (std::size_t k = 0; k < sets.size(); ++k) EXPECT_TRUE(holds_image(batch / inherited[k], fused(frames[k])));

  // A fixed format for every set; the fusion settings apply to each set.
  const fs::path out = dir.path() / "as_tif";
  const Captured fixed = run(with_fast({"--batch", batch.string(), "--batch-format", ".TIF",
                                        "--output", out.string(), "--levels", "1", "--sharpness", "1"}));
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"Set10.tif", "Set2.tif", "mixed.tif", "set1.tif"}));
  EXPECT_TRUE(contains(fixed.out, "\nStacked 4 of 4 sets into " + out.string() + "\n"));
  EXPECT_EQ(head_bytes(out / "set1.tif", 2), "II");
  for (std::size_t k = 0; k < sets.size(); ++k) {
    SCOPED_TRACE(sets[k]);
    const ImageBuf expected = fused(frames[k], 1, 1.0f);
    ASSERT_FALSE(same_image(expected, fused(frames[k], 2, 1.0f)));
    ASSERT_FALSE(same_image(expected, fused(frames[k], 1, 4.0f)));
    EXPECT_TRUE(holds_image(out / (sets[k] + ".tif"), expected));
  }
}

TEST(CliBatch, SixteenBitSetsKeepTheirDepth) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "deep", 3, ".tif", "f", 5, true);
  write_stack(batch / "flat", 3, ".png", "f", 6);
  const std::vector<Source> deep = frames_in(batch / "deep"), flat = frames_in(batch / "flat");

  // Inherited and fixed formats that hold 16 bits keep them; an 8-bit set
  // stays 8-bit.
  const Captured inherit = run(with_fast({"--batch", batch.string()}));
  ASSERT_EQ(inherit.status, 0) << inherit.err;
  const ImageBuf deep_fused = fused(deep);
  ASSERT_TRUE(deep_fused.is_u16());
  EXPECT_TRUE(holds_image(batch / "deep.tif", deep_fused));
  EXPECT_TRUE(holds_image(batch / "flat.png", fused(flat)));
  auto least_blurred = image_source::load_file(*deep[1].file());
  ASSERT_TRUE(least_blurred && least_blurred->is_u16());
  EXPECT_LT(scene_error(deep_fused, sharp_scene(5)), 0.5 * scene_error(*least_blurred, sharp_scene(5)));

  const fs::path out = dir.path() / "png";
  const Captured fixed = run(with_fast({"--batch", batch.string(), "--batch-format", "png", "--output", out.string()}));
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(holds_image(out / "deep.png", deep_fused));
  EXPECT_TRUE(holds_image(out / "flat.png", fused(flat)));
}

TEST(CliBatch, OutputFolderInsideTheBatch) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "x", 3, ".jpg", "f", 3);
  write_stack(batch / "y", 3, ".jpg", "f", 4);
  const std::vector<ImageBuf> x_slabs = slabs_of(frames_in(batch / "x"), 2, 1);
  const std::vector<ImageBuf> y_slabs = slabs_of(frames_in(batch / "y"), 2, 1);

  // A new subfolder of the batch: created, never a set, gets results and slabs.
  const fs::path out = batch / "results";
  const Captured c = run(with_fast({"--batch", batch.string(), "--output", out.string(), "--slab",
                                    "2", "1", "--output-steps"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "\nStacked 2 of 2 sets into " + out.string() + "\n"));
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"tessaplane_slabs", "x.jpg", "y.jpg"}));
  EXPECT_EQ(files_in(out / "tessaplane_slabs"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(files_in(out / "tessaplane_slabs" / "x"),
            (std::vector<std::string>{"slab_1_001.tiff", "slab_1_002.tiff"}));
  EXPECT_TRUE(holds_image(out / "tessaplane_slabs/x/slab_1_002.tiff", x_slabs[1]));
  EXPECT_TRUE(holds_image(out / "tessaplane_slabs/y/slab_1_001.tiff", y_slabs[0]));
  EXPECT_TRUE(holds_image(out / "x.jpg", fused(x_slabs)));
  EXPECT_TRUE(holds_image(out / "y.jpg", fused(y_slabs)));

  // Now that it holds images, the output folder is still left out, also when
  // named through a symbolic link or another spelling of the same path.
  fs::create_directory_symlink(out, dir.path() / "out_link");
  for (const std::string& spelling :
       {(dir.path() / "out_link").string(), batch.string() + "/./results/", out.string()}) {
    SCOPED_TRACE(spelling);
    const Captured again = run(with_fast({"--batch", batch.string(), "--output", spelling}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "\nStacked 2 of 2 sets into " + spelling + "\n")) << again.out;
    EXPECT_FALSE(contains(again.out, "] results\n"));
  }
  // Named by the batch folder as output, "results" is an ordinary set.
  const Captured plain = run(with_fast({"--batch", batch.string()}));
  EXPECT_TRUE(contains(plain.out, "\n[1/3] results\n")) << plain.out;
}

TEST(CliBatch, FailedSetsAreReportedAndTheBatchGoesOn) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "good", 3);
  write_stack(batch / "one", 1);
  const ImageBuf good = fused(frames_in(batch / "good"));

  const Captured c = run(with_fast({"--batch", batch.string(), "--timings"}));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error in one: Need at least 2 images in '" + (batch / "one").string() +
                       "', found 1.\nError: 1 set(s) failed\n");
  EXPECT_TRUE(has_lines(c.out, {"    0.0%  Loading images...", "", "Stacked 1 of 2 sets into " + batch.string(),
                               "Failed: one", kDone, "", "Timings"}))
      << c.out;
  EXPECT_TRUE(holds_image(batch / "good.jpg", good));

  // Every set failing still gives the summary and the Done line.
  write_stack(batch / "also_one", 1);
  fs::remove_all(batch / "good");
  const Captured all = run(with_fast({"--batch", batch.string()}));
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(contains(all.out, "\nStacked 0 of 2 sets into " + batch.string() + "\nFailed: also_one, one\nDone ("))
      << all.out;
  EXPECT_TRUE(all.err.ends_with("Error: 2 set(s) failed\n"));
  EXPECT_EQ(count_of(all.err, "Error in "), 2u);

  // An only-slab set whose slabs cannot be written is a failed set too.
  const fs::path b2 = dir.path() / "b2";
  write_stack(b2 / "s", 4);
  std::ofstream(b2 / "tessaplane_slabs") << "in the way";
  const Captured slabs = run(with_fast({"--batch", b2.string(), "--only-slab", "--slab", "2", "1"}));
  EXPECT_EQ(slabs.status, 1);
  EXPECT_TRUE(contains(slabs.err, "Error in s: could not save 3 of 3 slab image(s)\n")) << slabs.err;
  EXPECT_FALSE(contains(slabs.out, "Slabs saved to")) << slabs.out;
  EXPECT_TRUE(contains(slabs.out, "Produced 3 slab(s)\n"));
  EXPECT_TRUE(contains(slabs.out, "\nStacked 0 of 1 sets into "));
}

// A set whose result cannot be saved fails before its frames are loaded; the
// batch goes on with the next set.
TEST(CliBatch, UnsavableResultFailsItsSetBeforeTheWork) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "a", 2);
  write_stack(batch / "b", 2);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out / "a.jpg");
  const Captured c = run(with_fast({"--batch", batch.string(), "--output", out.string()}));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error in a: could not create '" + (out / "a.jpg").string() +
                       "': Is a directory (os error 21)\nError: 1 set(s) failed\n");
  EXPECT_TRUE(c.out.starts_with("\n[1/2] a\n\n[2/2] b\n    0.0%  Loading images...\n")) << c.out;
  EXPECT_TRUE(holds_image(out / "b.jpg", fused(frames_in(batch / "b"))));
}

// Set folders whose names are not UTF-8 keep their bytes in their results'
// names: two such sets never share a result. Their names are shown lossily.
TEST(CliBatch, ResultsAreNamedByTheFoldersBytes) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "caf\xe9", 2, ".jpg", "f", 7);
  write_stack(batch / "caf\xe8", 2, ".jpg", "f", 8);
  const Captured c = run(with_fast({"--batch", batch.string(), "--output-steps", "--slab", "2", "1"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(holds_image(batch / "caf\xe9.jpg", fused(frames_in(batch / "caf\xe9"))));
  EXPECT_TRUE(holds_image(batch / "caf\xe8.jpg", fused(frames_in(batch / "caf\xe8"))));
  EXPECT_EQ(files_in(batch / "tessaplane_slabs"), (std::vector<std::string>{"caf\xe8", "caf\xe9"}));
  EXPECT_EQ(count_of(c.out, "] caf\xef\xbf\xbd\n"), 2u) << c.out;
}

TEST(CliBatch, FailuresBeforeAnySet) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  fs::create_directories(batch / "empty");
  std::ofstream(batch / "file.txt") << "x";

  // No set: the output folder is made all the same.
  const fs::path out = dir.path() / "made/here";
  const Captured none = run({"--batch", batch.string(), "--output", out.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Skipping empty: no images\n");
  EXPECT_EQ(none.err, "Error: no subfolder of '" + batch.string() + "' contains images\n");
  EXPECT_TRUE(fs::is_directory(out));

  // An output folder below a file cannot be created.
  const std::string blocked = (batch / "file.txt" / "out").string();
  const Captured cannot = run({"--batch", batch.string(), "--output", blocked});
  EXPECT_EQ(cannot.status, 1);
  EXPECT_EQ(cannot.out, "");
  EXPECT_EQ(cannot.err, "Error: could not create '" + blocked + "': Not a directory (os error 20)\n");

  // A batch folder that cannot be listed.
  auto missing = cli::discover_sets(dir.path() / "gone", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "could not read '" + (dir.path() / "gone").string() + "': No such file or directory (os error 2)");
}

// ---- stopping --------------------------------------------------------------------

namespace {

struct Stopped {
  Result<void> outcome;
  std::string out;
  std::string err;
};

// execute() with the output captured and `stop` as its stop query.
Stopped execute_with_stop(const std::vector<std::string>& args, const cli::StopQuery& stop) {
  CliOptions options = parsed(args);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Result<void> outcome = cli::execute(std::move(options), stop);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(outcome), std::move(out), std::move(err)};
}

// What the command has printed so far while execute_with_stop captures it:
// the capture is a file on standard output, and every line is flushed. A
// stop query can so ask to stop right after a given line, wherever polls
// made while a stage waits for the pool fall.
std::string printed_so_far() {
  std::fflush(stdout);
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = ::pread(STDOUT_FILENO, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// Whether this process has a file open in `folder`: a save into it is under
// way.
bool saving_into(const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

TEST(CliStop, StoppedRunsWriteNoResult) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 4);
  const std::vector<std::string> before = files_in(shots);
  const ImageBuf whole = fused(frames_in(shots));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The stop is asked for once this line is printed, and heard at the
    // poll that follows it, so the line is the last one.
    const char* last_stage_line;
  };
  const Case cases[] = {
      // Culling polls after each of the 4 frames.
      {"culling", {shots.string(), "--cull", "-1"}, "Scored f02.jpg"},
      // Chained alignment polls after each of the 3 registered frames.
      {"alignment", {shots.string()}, "Image "},
      // One fusion job, so the fusion polls after it; the next poll is the
      // last look before the result is saved.
      {"fusion", {shots.string(), "--no-align", "--workers", "1"}, "Fused image 4/4"},
      {"before the save", {shots.string(), "--no-align", "--workers", "1"}, "  100.0%  Complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stopped s =
        execute_with_stop(c.args, [&] { return contains(printed_so_far(), c.last_stage_line); });
    ASSERT_FALSE(s.outcome);
    EXPECT_TRUE(s.outcome.error().is_interrupted());
    EXPECT_EQ(s.err, "");
    const auto lines = lines_of(s.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().find(c.last_stage_line) != std::string::npos) << s.out;
    EXPECT_FALSE(contains(s.out, "Saved:")) << s.out;
    EXPECT_FALSE(contains(s.out, "Done (")) << s.out;
    EXPECT_EQ(files_in(shots), before);
  }

  // A stop that never answers yes changes nothing.
  const Stopped run = execute_with_stop(with_fast({shots.string()}), [] { return false; });
  ASSERT_TRUE(run.outcome) << run.outcome.error().text();
  EXPECT_TRUE(holds_image(shots / "stacked.jpg", whole));
}

TEST(CliStop, StopEndsTheWholeBatch) {
  TempDir dir;
  const fs::path batch = dir.path() / "batch";
  write_stack(batch / "a", 3);
  write_stack(batch / "b", 3);
  write_stack(batch / "c", 3);

  // Stopped inside the first set: nothing more runs, no summary.
  const Stopped inside = execute_with_stop({"--batch", batch.string(), "--no-align"},
                                           [] { return contains(printed_so_far(), "Fused image"); });
  ASSERT_FALSE(inside.outcome);
  EXPECT_TRUE(inside.outcome.error().is_interrupted());
  EXPECT_EQ(inside.err, "");
  EXPECT_TRUE(contains(inside.out, "\n[1/3] a\n")) << inside.out;
  EXPECT_TRUE(contains(inside.out, "Fused image")) << inside.out;
  EXPECT_FALSE(contains(inside.out, "[2/3]")) << inside.out;
  EXPECT_FALSE(contains(inside.out, "Stacked ")) << inside.out;
  EXPECT_FALSE(contains(inside.out, "Done (")) << inside.out;
  EXPECT_EQ(files_in(batch), (std::vector<std::string>{"a", "b", "c"}));

  // Stopped once a set is saved: the next set does not start.
  const ImageBuf a = fused(frames_in(batch / "a"));
  const Stopped between = execute_with_stop(with_fast({"--batch", batch.string()}),
                                            [&] { return fs::exists(batch / "a.jpg"); });
  ASSERT_FALSE(between.outcome);
  EXPECT_TRUE(between.outcome.error().is_interrupted());
  EXPECT_TRUE(contains(between.out, "Saved: " + (batch / "a.jpg").string())) << between.out;
  EXPECT_FALSE(contains(between.out, "[2/3]")) << between.out;
  EXPECT_FALSE(contains(between.out, "Stacked ")) << between.out;
  EXPECT_EQ(files_in(batch), (std::vector<std::string>{"a", "a.jpg", "b", "c"}));
  EXPECT_TRUE(holds_image(batch / "a.jpg", a));
}

// A stop while the result is being saved: heard before the new file takes
// the earlier one's place, it leaves the earlier file as it was; once the
// new file is in place, it leaves that file ("Saved:" says so) and still
// stops the command, a batch before its summary and the "Done" line.
TEST(CliStop, AStopDuringTheSave) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 3);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path result = out / "r.png";
  const ImageBuf earlier(Img<std::uint8_t>::zeros(4, 6, 3));
  const ImageBuf whole = fused(frames_in(shots));

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<bool()> stop;
    bool saved;
  } cases[] = {
      {"during", with_fast({shots.string(), "--output", result.string()}), [&] { return saving_into(out); }, false},
      {"after", with_fast({shots.string(), "--output", result.string()}),
       [] { return contains(printed_so_far(), "Saved: "); }, true},
      // The last set of a batch: no summary follows.
      {"after, batch", with_fast({"--batch", dir.str(), "--output", out.string(), "--batch-format", "png"}),
       [] { return contains(printed_so_far(), "Saved: "); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.args.front() == "--batch" ? out / "shots.png" : result;
    ASSERT_TRUE(image_source::save_image(earlier, file, 95));
    const Stopped s = execute_with_stop(c.args, c.stop);
    ASSERT_FALSE(s.outcome);
    EXPECT_TRUE(s.outcome.error().is_interrupted());
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(contains(s.out, "Saved: " + file.string()), c.saved) << s.out;
    EXPECT_TRUE(holds_image(file, c.saved ? whole : earlier));
    EXPECT_FALSE(contains(s.out, "Stacked ")) << s.out;
    EXPECT_FALSE(contains(s.out, "Done (")) << s.out;
    EXPECT_EQ(files_in(out), std::vector<std::string>{file.filename().string()});
    fs::remove(file);
  }
}

TEST(CliStop, HostStopEndsTheRunQuietly) {
  TempDir dir;
  const fs::path shots = dir.path() / "shots";
  write_stack(shots, 3);
  const std::vector<std::string> before = files_in(shots);

  // The host goes away during the fusion: the run ends at its next poll,
  // with no result, no error line and the status of a failed run.
  const Captured left = run({shots.string(), "--no-align", "--workers", "1"},
                            [] { return contains(printed_so_far(), "Fused image 3/3"); });
  EXPECT_EQ(left.status, 1);
  EXPECT_EQ(left.err, "");
  const auto lines = lines_of(left.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(contains(lines.back(), "Fused image 3/3")) << left.out;
  EXPECT_EQ(files_in(shots), before);

  // A host that stays changes nothing.
  const Captured stayed = run(with_fast({shots.string()}), [] { return false; });
  EXPECT_EQ(stayed.status, 0) << stayed.err;
  EXPECT_TRUE(fs::exists(shots / "stacked.jpg"));
}

namespace {

std::atomic<int> g_seen_signal{0};
extern "C" void record_signal(int signal) { g_seen_signal.store(signal); }

struct sigaction disposition(int signal) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now;
}

// Installs `handler` for `signal` for the scope, then puts back what was there.
class Disposition {
 public:
  Disposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction a {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    ::sigaction(signal_, &a, &old_);
  }
  ~Disposition() { ::sigaction(signal_, &old_, nullptr); }

 private:
  int signal_;
  struct sigaction old_ {};
};

}  // namespace

TEST(CliStop, SignalsAskToStopOnlyWhileTaken) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const Disposition host(sig, record_signal);
    g_seen_signal = 0;
    {
      const cli::StopSignals signals;
      EXPECT_EQ(signals.caught(), 0);
      // Only the flag is set: the process, and the host's handler, see nothing.
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_EQ(signals.caught(), sig);
      ASSERT_EQ(::raise(sig == SIGINT ? SIGTERM : SIGINT), 0);
      EXPECT_EQ(signals.caught(), sig) << "the first signal is the one kept";
      EXPECT_EQ(g_seen_signal, 0);
    }
    // The host's handler is back.
    EXPECT_EQ(disposition(sig).sa_handler, record_signal);
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(g_seen_signal, sig);

    // A new run starts without the old request.
    const cli::StopSignals again;
    EXPECT_EQ(again.caught(), 0);
  }
}

TEST(CliStop, SignalsAreLeftAloneWhereTakingThemIsNotSafe) {
  const Disposition host(SIGTERM, record_signal);
  const Disposition ignored(SIGINT, SIG_IGN);

  // An ignored signal stays ignored (a background job's Ctrl-C).
  {
    const cli::StopSignals signals;
    EXPECT_EQ(disposition(SIGINT).sa_handler, SIG_IGN);
    EXPECT_NE(disposition(SIGTERM).sa_handler, record_signal);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(signals.caught(), 0);
  }

  // Not on the main thread, where the host handles its signals.
  std::thread other([] {
    const cli::StopSignals signals;
    EXPECT_EQ(disposition(SIGTERM).sa_handler, record_signal);
    EXPECT_EQ(signals.caught(), 0);
  });
  other.join();

  // Nor a second time while a run holds them: that run keeps them.
  const cli::StopSignals outer;
  {
    const cli::StopSignals inner;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(inner.caught(), 0);
  }
  EXPECT_NE(disposition(SIGTERM).sa_handler, record_signal);
  EXPECT_EQ(outer.caught(), SIGTERM);
}

TEST(CliStop, SignalsLeaveBlockingCallsRunning) {
  // A read or write that the signal lands in (standard output into a pipe,
  // say) goes on rather than failing half done.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Not ignored, as it would be in a suite run in the background.
  const Disposition host(SIGINT, record_signal);
  const cli::StopSignals signals;
  std::atomic<pid_t> reader_tid{0};
  ssize_t got = 0;
  int error = 0;
  std::thread reader([&] {
    reader_tid = ::gettid();
    char c = 0;
    got = ::read(fds[0], &c, 1);
    error = errno;
  });
  // Waits until the reader sits in read(), so that the signal lands inside it.
  while (reader_tid == 0) std::this_thread::yield();
  const fs::path syscall = "/proc/self/task/" + std::to_string(reader_tid) + "/syscall";
  for (;;) {
    std::ifstream in(syscall);
    long number = -1;
    in >> number;
    if (number == SYS_read) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(::tgkill(::getpid(), reader_tid, SIGINT), 0);
  while (signals.caught() == 0) std::this_thread::yield();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.join();
  EXPECT_EQ(got, 1) << std::strerror(error);
  ::close(fds[0]);
  ::close(fds[1]);
}
