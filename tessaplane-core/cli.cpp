/*
 * Parses the tessaplane command line into CliOptions and runs it. parse walks the arguments once
 * through a Scanner: switches, valued options and the one positional folder become a config, and
 * the help and version texts are answered at once. execute then runs one stack, or with --batch
 * one stack per discovered subfolder, each through stack_one. stack_one checks the destination
 * before the engine starts and saves the result afterwards. Progress lines, slab images and stage
 * timings reach the terminal through hooks that flush every line, and run_cli maps the outcome and
 * any caught signal to an exit status.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "cli_signals.hpp"
#include "cv.hpp"
#include "pool.hpp"
#include "pyramid.hpp"
#include "stack.hpp"

namespace tessaplane_core::cli {

namespace {

// Printed for --help, -h and an empty argument list; the quality 95, cull 0.6 and tiff slab
// defaults it states match the fallbacks applied further down, and the sharpness bound is pinned
// by the assertion that follows.
constexpr std::string_view kUsage = R"USAGE(Focus stack a folder of images using Laplacian pyramid fusion.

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

// The usage text states the bound that --sharpness enforces.
static_assert(stack::kMaxSharpness == 6.23f);

using Clock = std::chrono::steady_clock;
using image_source::display;
using image_source::in_quotes;
using image_source::lossy;

// ---- output ----------------------------------------------------------------

// The command writes through C stdio to the process's own streams and
// flushes after every line, so that its output stays line-buffered inside a
// host process that owns the buffering mode of the streams.
void emit(std::FILE* stream, std::string_view text) {
  // An empty text writes nothing but still flushes, so whatever is pending on the stream goes out.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
void print_out(std::string_view text) { emit(stdout, text); }
void print_err(std::string_view text) { emit(stderr, text); }

// Seconds with two decimals, as used in the Done and Saved lines.
std::string seconds_text(double secs) { return hooks::fixed(secs, 2); }

// ---- file system -----------------------------------------------------------

// Symbolic links followed; any failure is "not a directory".
bool is_folder(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `p` with every missing parent; an existing folder is no failure.
// Returns 0 or the errno of the step that failed.
int create_dir_all(const Path& p) {
  // An empty path needs no folder; this is also where the recursion ends when a relative path runs
  // out of parents.
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int e = errno;
  // A failure other than a missing parent (EEXIST, say) counts as success only if a folder is now
  // there, so an existing plain file returns its errno.
  if (e != ENOENT) return is_folder(p) ? 0 : e;
  const std::optional<Path> up = parent(p);
  // ENOENT with no parent left to make: the original errno stands.
  if (!up) return e;
  if (const int pe = create_dir_all(*up); pe != 0) return pe;
  // Parents now exist. The retry may still fail because another creator won, so is_folder decides
  // again. For 'a/b/c' with only 'a' present, the first mkdir fails with ENOENT, the recursion
  // makes 'a/b', then c is made here.
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  e = errno;
  return is_folder(p) ? 0 : e;
}

// ---- numbers ---------------------------------------------------------------

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Lowers ASCII A-Z only; every other byte, including those of multibyte UTF-8, passes unchanged.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Case-insensitive on a only: callers pass a lower-case literal as b, so 'INF' matches 'inf',
// while an upper-case b could never match.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;  // b is lower case
  }
  return true;
}

template <class T>
std::optional<T> parse_integer(std::string_view t) {
  // Digits are accumulated in uint64 against the target type's own limit, so each type up to 64
  // bits is range-checked without needing a wider type.
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint64_t));
  std::size_t i = 0;
  bool negative = false;
  // A leading plus is always accepted, a minus only for signed types, so '-1' is refused for
  // size_t instead of wrapping.
  if (!t.empty() && t[0] == '+') {
    i = 1;
  } else if constexpr (std::is_signed_v<T>) {
    if (!t.empty() && t[0] == '-') {
      negative = true;
      i = 1;
    }
  }
  // An empty text or a bare sign is not a number.
  if (i == t.size()) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  // A negative value may reach one past max: for int64 the limit is 2^63, so -9223372036854775808
  // parses.
  const std::uint64_t limit = negative ? max + 1 : max;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(t[i] - '0');
    // Overflow test before the multiply: v*10 + d <= limit exactly when v <= (limit - d)/10. For
    // uint8_t, '255' passes (25 <= 250/10) while '256' fails (25 > 249/10).
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Zero is returned as is, so '-0' gives 0.
  if (!negative || v == 0) return static_cast<T>(v);
  // v <= 2^63 here, so v - 1 fits the signed type.
  return static_cast<T>(-static_cast<T>(v - 1) - 1);
}

// Optional sign, then inf, infinity or nan in any case, or digits with an
// optional point (at least one digit in all) and an optional exponent.
bool is_float_spelling(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string_view rest = t.substr(i);
  // Only an exact word after the sign matches, in any case ('-INF', '+nan'); 'infx' falls through
  // to the digit scan and is refused there.
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // A point with no digit ('.', '+.') is refused; '.5' and '5.' are accepted.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent marker needs digits, so '1e' and '1e+' are refused.
    if (exp_digits == 0) return false;
  }
  // Any trailing character, such as a space or a unit, makes the whole text invalid.
  return i == t.size();
}

// For an unsigned decimal spelling with a nonzero digit: true when its value
// is at least 1. Only consulted when the value is beyond the type's range,
// so this tells overflow from underflow.
bool at_least_one(std::string_view t) noexcept {
  std::int64_t int_digits = 0;
  std::size_t i = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  // Decimal order of the first nonzero digit.
  std::optional<std::int64_t> order;
  for (std::size_t k = 0; k < i; ++k) {
    if (t[k] != '0') {
      // For '0012.5' the first nonzero digit is the '1', at order 4 - 1 - 2 = 1, the tens place.
      order = int_digits - 1 - static_cast<std::int64_t>(k);
      break;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::int64_t place = -1;
    for (; i < t.size() && is_digit(t[i]); ++i, --place) {
      // In the fraction the first nonzero digit sets a negative order: '0.05' gives -2.
      if (!order && t[i] != '0') order = place;
    }
  }
  // With no nonzero digit the value is zero, which is not at least one.
  if (!order) return false;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 50;  // far past any float's range
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // The clamp keeps exponent*10 from overflowing int64 on very long exponents while staying
      // far beyond any float's range.
      exponent = std::min(kCap, exponent * 10 + (t[i] - '0'));
    }
    if (negative) exponent = -exponent;
  }
  // The value is at least one when the leading digit's order plus the exponent is not negative:
  // '0.05e2' gives -2 + 2 = 0, i.e. 5, while '1e-400' gives -400, i.e. a zero.
  return *order + exponent >= 0;
}

template <class F>
std::optional<F> parse_float(std::string_view t) {
  // The spelling check decides what counts as a number and guarantees a non-empty text, so front()
  // below is defined; from_chars then only converts.
  if (!is_float_spelling(t)) return std::nullopt;
  std::string_view body = t;
  if (body.front() == '+') body.remove_prefix(1);  // from_chars takes no plus sign
  F v{};
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, v);
  // The conversion must consume the whole text; any other error than out of range falls through to
  // nullopt.
  if (ec == std::errc() && ptr == end) return v;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of F: the nearest value is an infinity or a zero.
    const bool negative = body.front() == '-';
    const std::string_view magnitude = negative ? body.substr(1) : body;
    // For float, '1e400' becomes +inf and '-1e-400' becomes -0, instead of a refusal.
    const F m = at_least_one(magnitude) ? std::numeric_limits<F>::infinity() : F(0);
    return negative ? -m : m;
  }
  return std::nullopt;
}

// ---- the scan --------------------------------------------------------------

struct Switch {
  std::string_view name;
  // Pointer to the bool member of FocusStackConfig that the switch sets to true.
  bool config::FocusStackConfig::*field;
};

// Valueless options that only raise a config flag; giving one twice has the same effect as once.
constexpr Switch kConfigSwitches[] = {
    {"--no-align", &config::FocusStackConfig::no_align},
    {"--global-align", &config::FocusStackConfig::global_align},
    {"--full-res", &config::FocusStackConfig::full_res},
    {"--no-rotation", &config::FocusStackConfig::no_rotation},
    {"--no-scale", &config::FocusStackConfig::no_scale},
    {"--no-shear", &config::FocusStackConfig::no_shear},
    {"--no-translation", &config::FocusStackConfig::no_translation},
    {"--keep-size", &config::FocusStackConfig::keep_size},
    {"--crop", &config::FocusStackConfig::crop},
    {"--no-fill", &config::FocusStackConfig::no_fill},
    {"--recursive-slab", &config::FocusStackConfig::recursive_slab},
};

// Accepted --batch-format values after leading dots are stripped and the case lowered; kFormatList
// spells the same set without inherit, for the error text.
constexpr std::string_view kBatchFormats[] = {"inherit", "jpg", "jpeg", "png", "tif", "tiff", "webp"};
constexpr std::string_view kFormatList = "jpg, jpeg, png, tif, tiff, webp";

// The arguments left to scan; value-taking options draw from it.
class Scanner {
 public:
  // Borrows the argument span: the strings must outlive the scan, since value() and peek() hand
  // out pointers into it.
  explicit Scanner(std::span<const std::string> args) : args_(args) {}

  bool done() const noexcept { return next_ >= args_.size(); }
  // Does no bounds check; callers test done() first or go through value().
  const std::string& advance() { return args_[next_++]; }
  // Looks at the next argument without taking it; --cull uses this for its optional value, and the
  // range-checked options to quote the text they refuse.
  const std::string* peek() const { return done() ? nullptr : &args_[next_]; }

  // The next argument, verbatim, as the value of option `name`.
  const std::string* value(std::string_view name) {
    // A missing value leaves a message for error() and returns null, and the parse loop then gives
    // up with it.
    if (done()) {
      error_ = "--" + std::string(name) + " expects a value";
      return nullptr;
    }
    return &advance();
  }
  // Stores the value only on success, so dest is left as it was when the value is missing.
  bool text(std::string_view name, std::optional<std::string>& dest) {
    const std::string* v = value(name);
    if (v) dest = *v;
    return v != nullptr;
  }
  template <class T>
  std::optional<T> number(std::string_view name) {
    const std::string* v = value(name);
    if (!v) return std::nullopt;
    // parse_number's message, naming the option and the text, becomes the pending error.
    auto n = parse_number<T>(name, *v);
    if (!n) {
      error_ = std::move(n.error());
      return std::nullopt;
    }
    return *n;
  }
  template <class T>
  bool number(std::string_view name, T& dest) {
    auto n = number<T>(name);
    if (n) dest = *n;
    return n.has_value();
  }
  void fail(std::string message) { error_ = std::move(message); }
  // Moves the message out, so it is read once, when the parse gives up.
  ArgError error() { return ArgError{std::move(error_)}; }

 private:
  std::span<const std::string> args_;
  std::size_t next_ = 0;
  std::string error_;
};

// ---- finishing a run -------------------------------------------------------

void finish(const CliOptions& options, Clock::time_point start, const StageTimings& timings) {
  // Measured from the start of the whole command, so in a batch it covers every set.
  print_out("Done (" + seconds_text(Duration::between(start, Clock::now()).seconds()) +
            "s total)\n");
  if (options.timings) {
    const Duration total = Duration::between(start, Clock::now());
    // The stage report follows only with --timings, after the clock is read again for its total.
    print_out(timings_report(timings, total, pool::online_processors()));
  }
}

Result<void> execute_batch(const CliOptions& options, Clock::time_point start,
                           StageTimings& timings, const StopQuery& stop) {
  const std::string& batch_text = *options.batch;
  // Without --output, results go into the batch folder itself.
  const std::string& output_text = options.output ? *options.output : batch_text;
  const Path batch(batch_text);
  const Path output(output_text);

  // The output folder is made before discovery so that it exists to be resolved canonically and
  // left out of the sets.
  if (const int e = create_dir_all(output); e != 0) {
    return Error::message("could not create " + in_quotes(output.native()) + ": " + image_source::os_error(e));
  }
  auto found = discover_sets(batch, output);
  if (!found) return std::move(found).error();
  const std::vector<ImageSet>& sets = *found;

  const std::string n = std::to_string(sets.size());
  std::vector<std::string> failed;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    // A stop asked for between sets ends the batch before the next one begins; stops during a set
    // reach stack_one through the same query.
    if (stop && stop()) return Error::interrupted();
    const ImageSet& set = sets[k];
    const std::string shown = image_source::escaped(set.name);
    print_out("\n[" + std::to_string(k + 1) + "/" + n + "] " + shown + "\n");
    // Each set gets a copy of the shared config with only its image source replaced.
    config::FocusStackConfig set_config = options.config;
    set_config.images = config::Folder{set.path};
    // An explicit --batch-format, already lowered and dot-stripped by parse, wins; inherit takes
    // the most common extension among the set's images, so a set of .TIF files gives 'tif'.
    const std::string extension =
        options.batch_format && *options.batch_format != "inherit" ? *options.batch_format
                                                                   : inherited_extension(set.images);
    // Named by the folder's own bytes: two folders whose names differ only
    // in bytes that are not UTF-8 must not share a result.
    const std::string folder_name(*image_source::file_name(set.path));
    const Path result = output / Path(folder_name + "." + extension);
    // Each set's slab images get their own folder under the output's tessaplane_slabs, a name
    // discover_sets never takes for a set.
    const Path slabs = output / "tessaplane_slabs" / Path(folder_name);
    auto stacked = stack_one(set_config, options, result, slabs, timings, stop);
    // A stop ends the whole batch, not just this set.
    if (!stacked && stacked.error().is_interrupted()) return stacked;
    // Any other failure is reported and the batch moves on to the next set.
    if (!stacked) {
      print_err("Error in " + shown + ": " + stacked.error().text() + "\n");
      failed.push_back(shown);
    }
  }

  // The summary and timings come out before the error, so a batch with failed sets still reports
  // in full and then fails the command.
  print_out("\nStacked " + std::to_string(sets.size() - failed.size()) + " of " + n +
            " sets into " + display(output) + "\n");
  if (!failed.empty()) {
    std::string line = "Failed: ";
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (i > 0) line += ", ";
      line += failed[i];
    }
    print_out(line + "\n");
  }
  finish(options, start, timings);
  if (!failed.empty()) return Error::message(std::to_string(failed.size()) + " set(s) failed");
  return {};
}

}  // namespace

// ---- texts -------------------------------------------------------------------

std::string_view usage_text() noexcept { return kUsage; }

// The extensions share one indented line, separated by two spaces.
std::string formats_text() {
  std::string out = "Supported image extensions:\n  ";
  for (std::size_t i = 0; i < image_source::IMAGE_EXTENSIONS.size(); ++i) {
    if (i > 0) out += "  ";
    out += image_source::IMAGE_EXTENSIONS[i];
  }
  return out + "\n";
}

// ---- numbers -------------------------------------------------------------------

template <class T>
Result<T, std::string> parse_number(std::string_view option, std::string_view text) {
  std::optional<T> v;
  if constexpr (std::is_floating_point_v<T>) {
    v = parse_float<T>(text);
  } else {
    v = parse_integer<T>(text);
  }
  // Bad spelling and, for integers, a value outside the type both give this message, which names
  // the option with its dashes; floats beyond range were already turned into infinities or zeros.
  if (!v) {
    return Result<T, std::string>("--" + std::string(option) + " expects a number, got '" +
                                  std::string(text) + "'");
  }
  return Result<T, std::string>(*v);
}

// The types the options use; the definition lives in this file, so these instantiations are the
// ones available elsewhere.
template Result<std::size_t, std::string> parse_number(std::string_view, std::string_view);
template Result<std::int64_t, std::string> parse_number(std::string_view, std::string_view);
template Result<std::uint8_t, std::string> parse_number(std::string_view, std::string_view);
template Result<float, std::string> parse_number(std::string_view, std::string_view);
template Result<double, std::string> parse_number(std::string_view, std::string_view);

// ---- parse ---------------------------------------------------------------------

ParseOutcome parse(std::span<const std::string> args) {
  CliOptions o;
  Scanner scan(args);

  while (!scan.done()) {
    const std::string& arg = scan.advance();

    // The texts act when reached; arguments after them are not looked at.
    if (arg == "--help" || arg == "-h") {
      print_out(usage_text());
      return Done{};
    }
    if (arg == "--version" || arg == "-V") {
      print_out("tessaplane " + std::string(VERSION) + "\n");
      return Done{};
    }
    if (arg == "--formats") {
      print_out(formats_text());
      return Done{};
    }
    if (arg == "--opencv-version") {
      print_out("OpenCV " + cv::opencv_version() + "\n");
      return Done{};
    }

    // Switches are matched before the valued options and before the positional check.
    const auto sw = std::find_if(std::begin(kConfigSwitches), std::end(kConfigSwitches),
                                 [&](const Switch& s) { return s.name == arg; });
    if (sw != std::end(kConfigSwitches)) {
      o.config.*(sw->field) = true;
      continue;
    }

    // A failing branch sets ok to false with a message on the Scanner, and the first failure ends
    // the parse.
    bool ok = true;
    if (arg == "--output") {
      ok = scan.text("output", o.output);
    } else if (arg == "--quality") {
      std::uint8_t q = 0;
      // Read as uint8_t, so values above 255 are refused by the integer parse.
      ok = scan.number("quality", q);
      // quality stays unset unless given, and stack_one then uses 95.
      if (ok) o.quality = q;
    } else if (arg == "--batch") {
      ok = scan.text("batch", o.batch);
    } else if (arg == "--batch-format") {
      ok = scan.text("batch-format", o.batch_format);
    } else if (arg == "--reference") {
      ok = scan.number("reference", o.config.reference);
    } else if (arg == "--min-shift") {
      // Peeked before parsing so a refusal can quote the text as given; when number succeeds there
      // was a value, so given is not null.
      const std::string* given = scan.peek();
      ok = scan.number("min-shift", o.config.min_shift);
      if (ok && !config::threshold_fits(o.config.min_shift)) {
        scan.fail(config::threshold_refused("--min-shift", "'" + *given + "'"));
        ok = false;
      }
    } else if (arg == "--levels") {
      // levels + 1 pyramid entries are allocated per fusion; refuse counts
      // that no image can use before they overflow or exhaust memory.
      const std::string* given = scan.peek();
      ok = scan.number("levels", o.config.levels);
      if (ok && o.config.levels > pyramid::kMaxLevels) {
        scan.fail(config::levels_refused("--levels", "'" + *given + "'"));
        ok = false;
      }
    } else if (arg == "--sharpness") {
      // Beyond the bound the weights overflow and the image comes out black.
      const std::string* given = scan.peek();
      ok = scan.number("sharpness", o.config.sharpness);
      if (ok && !stack::sharpness_fits(o.config.sharpness)) {
        scan.fail(config::sharpness_refused("--sharpness", "'" + *given + "'"));
        ok = false;
      }
    } else if (arg == "--workers") {
      ok = scan.number("workers", o.config.workers);
    } else if (arg == "--cull") {
      double threshold = 0.6;
      // The value is optional: the next argument is taken only if it does not start with '--' and
      // parses as a number, so '--cull photos' keeps 0.6 and leaves 'photos' to be read as the
      // folder.
      if (const std::string* next = scan.peek(); next && !next->starts_with("--")) {
        if (auto t = parse_number<double>("cull", *next)) {
          if (!config::threshold_fits(*t)) {
            scan.fail(config::threshold_refused("--cull", "'" + *next + "'"));
            ok = false;
          }
          threshold = *t;
          scan.advance();
        }
      }
      // --cull without a value still turns culling on, at 0.6.
      o.config.cull = threshold;
    } else if (arg == "--slab") {
      config::SlabSettings slab;
      // The second number is read only if the first parsed, and the slab setting is stored only
      // when both did; both errors name the option slab.
      ok = scan.number("slab", slab.size) && scan.number("slab", slab.overlap);
      if (ok) o.config.slab = slab;
    } else if (arg == "--output-steps") {
      o.output_steps = true;
    } else if (arg == "--only-slab") {
      // The CLI flag decides that slabs are saved, and the config flag tells the engine to stop at
      // its slabs.
      o.only_slab = true;
      o.config.only_slab = true;
    } else if (arg == "--slab-format") {
      ok = scan.text("slab-format", o.slab_format);
    } else if (arg == "--timings") {
      o.timings = true;
    } else if (!arg.empty() && arg[0] == '-') {
      scan.fail("unrecognised option " + in_quotes(arg));
      ok = false;
    } else if (!o.folder) {
      o.folder = arg;
    } else {
      scan.fail("unexpected argument " + in_quotes(arg));
      ok = false;
    }
    if (!ok) return scan.error();
  }

  // Checked after the scan, since --batch may come after --batch-format.
  if (o.batch_format) {
    if (!o.batch) return ArgError{"--batch-format only applies with --batch"};
    std::string_view v = *o.batch_format;
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    // '.TIFF' and 'tiff' both become 'tiff', and the cleaned spelling replaces what was given.
    const std::string cleaned = ascii_lower(v);
    if (std::find(std::begin(kBatchFormats), std::end(kBatchFormats), cleaned) ==
        std::end(kBatchFormats)) {
      return ArgError{"--batch-format expects inherit or one of " + std::string(kFormatList) +
                      ", got '" + *o.batch_format + "'"};
    }
    o.batch_format = cleaned;
  }
  // Exactly one source must be named; for a single folder --output may be any file path, left for
  // stack_one to check.
  if (o.folder && o.batch) return ArgError{"give either a folder or --batch FOLDER, not both"};
  if (o.folder) {
    if (!is_folder(Path(*o.folder))) return ArgError{in_quotes(*o.folder) + " is not a directory."};
    o.config.images = config::Folder{Path(*o.folder)};
    return o;
  }
  if (!o.batch) return ArgError{"the following arguments are required: folder (or --batch FOLDER)"};
  if (!is_folder(Path(*o.batch))) return ArgError{in_quotes(*o.batch) + " is not a directory."};
  // With --batch, --output names a folder, so one with an image extension is refused before any
  // set runs.
  if (o.output && image_source::is_image_path(Path(*o.output))) {
    return ArgError{"with --batch, --output is the folder to write results into, not a file: " +
                    in_quotes(*o.output)};
  }
  return o;
}

// ---- timings -------------------------------------------------------------------

Duration& Duration::operator+=(const Duration& other) noexcept {
  secs += other.secs;
  nanos += other.nanos;  // both below 10^9: the sum fits
  // With both parts below 10^9 a single carry is enough: 0.7 s + 0.6 s gives one more second and
  // 300000000 ns.
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    ++secs;
  }
  return *this;
}

Duration Duration::between(Clock::time_point start, Clock::time_point now) noexcept {
  // A clock that did not move forward gives zero instead of a negative span.
  if (now <= start) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Guard held for each call into StageTimings: entering while another call holds it is reported as
// a programming error, and the destructor releases it on every return path.
class StageTimings::Use {
 public:
  explicit Use(StageTimings& t) : t_(t) {
    if (t_.in_use_) programming_error("StageTimings used while another use is in progress");
    t_.in_use_ = true;
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { t_.in_use_ = false; }

 private:
  StageTimings& t_;
};

void StageTimings::enter(Stage stage, Clock::time_point now) {
  Use use(*this);
  // Re-entering the running stage keeps its interval open, so repeated progress calls for one
  // stage do not split it.
  if (current_ && current_->first == stage) return;
  // A new stage closes the current one at the same instant, so no time falls between two stages.
  close_locked(now);
  current_.emplace(stage, now);
}

void StageTimings::close(Clock::time_point now) {
  Use use(*this);
  close_locked(now);
}

// Runs with the guard already held. Totals keep the order in which stages were first closed and
// are found by a linear search.
void StageTimings::close_locked(Clock::time_point now) {
  if (!current_) return;
  const auto [stage, start] = *current_;
  current_.reset();
  const Duration elapsed = Duration::between(start, now);
  for (auto& [s, total] : totals_) {
    if (s == stage) {
      total += elapsed;
      return;
    }
  }
  totals_.emplace_back(stage, elapsed);
}

std::string timings_report(const StageTimings& timings, const Duration& total,
                           std::size_t threads) {
  // Pads stage names to 14 characters so the seconds column lines up; longer names push it right.
  auto name_column = [](std::string_view name) {
    std::string s(name);
    if (s.size() < 14) s.append(14 - s.size(), ' ');
    return s;
  };
  const double total_secs = total.seconds();
  std::string out = "\nTimings\n  threads        " + std::to_string(threads) + " available\n";
  for (const auto& [stage, d] : timings.totals()) {
    const double secs = d.seconds();
    // Each row gives seconds and a share of the total; time spent outside any stage is in no row,
    // so the shares need not add up to 100.
    out += "  " + name_column(hooks::stage_name(stage)) + " " + hooks::fixed(secs, 2, false, 6) +
           "s  " + hooks::fixed(secs / total_secs * 100.0, 1, false, 4) + "%\n";
  }
  out += "  " + name_column("total") + " " + hooks::fixed(total_secs, 2, false, 6) + "s\n";
  return out;
}

// ---- hooks -----------------------------------------------------------------------

void cli_progress_hook(const CliOptions& options, StageTimings& timings, double fraction,
                       Stage stage, std::string_view message) {
  // Stage tracking runs on every call, also one without a message, so a silent progress call still
  // moves the timings to its stage.
  if (options.timings) timings.enter(stage);
  if (message.empty()) return;
  // fraction is scaled to a percentage with one decimal in a 5-wide column, so 0.25 prints 25.0
  // right-aligned.
  std::string line = "  " + hooks::fixed(fraction * 100.0, 1, false, 5) + "%  ";
  line += message;
  line += '\n';
  print_out(line);
}

void cli_slab_hook(SlabSink& sink, std::string_view name, const ImageBuf& image) {
  // The folder is created for every slab, an existing one being no failure, so the first slab
  // makes it and later ones find it.
  if (create_dir_all(sink.folder) != 0) {
    print_err("Warning: could not create " + display(sink.folder) + "\n");
    // Failures are counted rather than returned; stack_one turns any count into a failed run once
    // all slabs are done.
    ++sink.failed;
    return;
  }
  const Path file = sink.folder / Path(std::string(name) + "." + sink.extension);
  const auto start = Clock::now();
  auto saved = image_source::save_image(image, file, sink.quality);
  if (!saved) {
    print_err("Warning: " + saved.error().text() + "\n");
    ++sink.failed;
    return;
  }
  print_out("    Saved: " + display(file) + " (" +
            seconds_text(Duration::between(start, Clock::now()).seconds()) + "s)\n");
}

// ---- naming ------------------------------------------------------------------------

namespace {

// Drops trailing separators and trailing "." components that are not the
// path's first component; a root stays "/".
std::string_view trim_tail(std::string_view s) noexcept {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const std::size_t slash = s.rfind('/');
    if (slash == std::string_view::npos || s.size() == 1) return s;
    if (s.substr(slash + 1) != ".") return s;
    // 'a/b/./' becomes 'a/b/' here and 'a/b' on the next pass, while a leading '.' as in './'
    // stays.
    s = s.substr(0, slash + 1);
  }
}

}  // namespace

std::optional<Path> parent(const Path& path) {
  const std::string_view s = trim_tail(path.native());
  // Empty and root paths have no parent.
  if (s.empty() || s == "/") return std::nullopt;
  const std::size_t slash = s.rfind('/');
  // A single component such as 'stacked.jpg' has the empty path as its parent.
  if (slash == std::string_view::npos) return Path();
  // '/x' has the root as parent.
  if (slash == 0) return Path("/");
  // 'a/b/c' gives 'a/b'; separators left at the end of the head are dropped too, so 'a//b' gives
  // 'a'.
  return Path(std::string(trim_tail(s.substr(0, slash))));
}

Path result_file(const CliOptions& options, const Path& folder) {
  return options.output ? Path(*options.output) : folder / "stacked.jpg";
}

Path slab_folder_for(const Path& result) {
  const std::optional<Path> up = parent(result);
  // When there is no parent (a root or empty result path), '.' is used.
  return (up ? *up : Path(".")) / "tessaplane_slabs";
}

std::string slab_extension(const CliOptions& options) {
  // Leading dots are dropped so '.png' and 'png' name the same format, and tiff is used when none
  // was given.
  std::string_view ext = options.slab_format ? std::string_view(*options.slab_format) : "tiff";
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return std::string(ext);
}

std::string inherited_extension(std::span<const Path> images) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const Path& p : images) {
    const auto ext = image_source::extension(p);
    // Files without an extension are not counted; if none has one, the result is empty.
    if (!ext) continue;
    // Keys are lowered after lossy conversion, so 'a.TIF' and 'b.tif' both count for 'tif'.
    std::string key = ascii_lower(lossy(*ext));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts.end()) {
      counts.emplace_back(std::move(key), 1);
    } else {
      ++it->second;
    }
  }
  const auto best = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;  // strict: the first of equal counts stays the best
  });
  return best == counts.end() ? std::string() : best->first;
}

// ---- runs ----------------------------------------------------------------------------

Result<std::vector<ImageSet>> discover_sets(const Path& batch, const Path& output) {
  // The unique_ptr closes the directory on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(batch.c_str()), ::closedir);
  if (!dir) {
    const int e = errno;
    return Error::message("could not read " + in_quotes(batch.native()) + ": " + image_source::os_error(e));
  }
  std::error_code ec;
  const Path output_canonical = std::filesystem::canonical(output, ec);
  // When the output cannot be resolved, no subfolder is excluded on that ground.
  const bool exclude_output = !ec;

  std::vector<ImageSet> sets;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    Path path = batch / Path(std::string(raw));
    // is_folder follows links, so a link to a folder is taken as a set too.
    if (!is_folder(path)) continue;
    std::string name = lossy(raw);
    // Hidden entries and slab folders never become sets.
    if (name.starts_with('.') || name == "tessaplane_slabs") continue;
    if (exclude_output) {
      const Path canonical = std::filesystem::canonical(path, ec);
      // Resolved paths are compared, so the output folder is skipped even when reached through a
      // link or another spelling.
      if (!ec && canonical == output_canonical) continue;
    }
    // Unreadable and empty subfolders are reported and skipped; they do not fail the batch.
    auto images = image_source::list_folder(path);
    if (!images) {
      print_out("Skipping " + image_source::escaped(name) + ": " + images.error().text() + "\n");
      continue;
    }
    if (images->empty()) {
      print_out("Skipping " + image_source::escaped(name) + ": no images\n");
      continue;
    }
    sets.push_back(ImageSet{std::move(path), std::move(name), std::move(*images)});
  }
  // readdir gives no order, so sorting by path_less makes the set order and the [k/n] numbering
  // repeatable.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const ImageSet& a, const ImageSet& b) { return image_source::path_less(a.path, b.path); });
  // Only when no subfolder qualified is the batch itself an error.
  if (sets.empty()) {
    return Error::message("no subfolder of " + in_quotes(batch.native()) + " contains images");
  }
  return sets;
}

Result<void> stack_one(const config::FocusStackConfig& config, const CliOptions& options,
                       const Path& result_file, const Path& slab_folder, StageTimings& timings,
                       const StopQuery& stop) {
  // 95 unless --quality was given; the result and the slab images share it.
  const std::uint8_t quality = options.quality.value_or(95);
  // --only-slab implies saving the slabs.
  const bool save_slabs = options.output_steps || options.only_slab;
  SlabSink sink{slab_folder, slab_extension(options), quality, 0};
  // A result that could not be saved is known before any frame is loaded,
  // not after the whole stack has been fused. Only a slab run that stops at
  // its slabs saves none. Slab images written beside the result make its
  // folder when they are written, so a missing folder then fails nothing.
  if (config.slab && config.only_slab) {
    // The slabs are all such a run leaves: in a format no save writes, each
    // would be lost and the run fail after its whole work. It ends before,
    // with what the save of its first slab says; slab settings that the run
    // refuses are left for it to refuse.
    if (config::check_slab(*config.slab)) {
      // Every slab shares this folder and extension, so the first slab's name stands for the check
      // of all.
      const Path first = slab_folder / Path(stack::slab_name(1, 1) + "." + sink.extension);
      auto fits = image_source::check_format(first);
      if (!fits) return Error(std::move(fits).error());
    }
  } else {
    // The result's folder, or '.' when it has none, decides which of the two checks applies.
    const std::optional<Path> folder = parent(result_file);
    const bool folder_made_later =
        save_slabs && config.slab && !is_folder(folder && !folder->empty() ? *folder : Path("."));
    // When slab writes will create the folder later, only the format is checked; otherwise the
    // full destination is.
    auto fits = folder_made_later ? image_source::check_format(result_file)
                                  : image_source::check_destination(result_file);
    if (!fits) return Error(std::move(fits).error());
  }

  Hooks hooks;
  // The hooks capture options, timings and sink by reference, all of which outlive config::run.
  hooks.progress = [&](double fraction, Stage stage, std::string_view message) {
    cli_progress_hook(options, timings, fraction, stage, message);
  };
  if (save_slabs) {
    hooks.on_slab = [&](std::string_view name, const ImageBuf& image) { cli_slab_hook(sink, name, image); };
  }
  hooks.stop = stop;
  auto run = config::run(config, hooks);
  // Closes the last open stage so its time counts even when the run failed.
  if (options.timings) timings.close();
  if (!run) return std::move(run).error();

  // A slab run ends here; its images went through on_slab while it ran, and it writes no result
  // file.
  if (run->slabs) {
    const std::size_t produced = run->slabs->size();
    // The folder line appears only when every slab was saved.
    if (save_slabs && sink.failed == 0) print_out("Slabs saved to: " + display(slab_folder) + "\n");
    print_out("Produced " + std::to_string(produced) + " slab(s)\n");
    // The slab images are this run's only output: losing any of them is a
    // failed run, not a warning.
    if (save_slabs && sink.failed > 0) {
      return Error::message("could not save " + std::to_string(sink.failed) + " of " +
                            std::to_string(produced) + " slab image(s)");
    }
    return {};
  }
  if (!run->image) programming_error("a non-slab run always produces an image");
  // A stop that came after the engine's last poll still keeps the result
  // from being written; one that comes while it is written abandons the save
  // before the file takes the place of an earlier one.
  if (hooks.should_stop()) return Error::interrupted();
  const auto start = Clock::now();
  bool stopped = false;
  // The callback records whether it saw a stop, so a save abandoned for a stop is told apart from
  // one that failed on its own.
  auto saved = image_source::save_image(*run->image, result_file, quality,
                                        [&] { return stopped = hooks.should_stop(); });
  if (stopped) return Error::interrupted();
  if (!saved) return Error(std::move(saved).error());
  print_out("Saved: " + display(result_file) + " (" +
            seconds_text(Duration::between(start, Clock::now()).seconds()) + "s)\n");
  // One that came after that last question leaves the new file, and still
  // stops the command (in a batch, before its next set).
  if (hooks.should_stop()) return Error::interrupted();
  return {};
}

Result<void> execute(CliOptions options, const StopQuery& stop) {
  const auto start = Clock::now();
  StageTimings timings;
  // A batch takes its own path; the rest handles a single folder.
  if (options.batch) return execute_batch(options, start, timings, stop);

  const auto* folder = std::get_if<config::Folder>(&options.config.images);
  if (!folder) {
    programming_error("internal error: entered unreachable code: the CLI only builds folder sources");
  }
  const Path result = result_file(options, folder->path);
  // A single run's slab images go to tessaplane_slabs beside the result file.
  const Path slabs = slab_folder_for(result);
  // finish prints Done and the timings only after a successful stack; a failure is returned as it
  // came.
  if (auto stacked = stack_one(options.config, options, result, slabs, timings, stop); !stacked) {
    return stacked;
  }
  finish(options, start, timings);
  return {};
}

int run_cli(std::span<const std::string> args, const StopQuery& host_stop) {
  // No arguments at all prints the usage and succeeds.
  if (args.empty()) {
    print_out(usage_text());
    return 0;
  }
  ParseOutcome outcome = parse(args);
  if (std::holds_alternative<Done>(outcome)) return 0;
  // A refused command line exits with status 1 after one error line.
  if (const auto* refused = std::get_if<ArgError>(&outcome)) {
    print_err("Error: " + refused->message + "\n");
    return 1;
  }
  // Signal capture lives for the whole run; the stop query asks it and the host on every poll.
  const StopSignals signals;
  const auto host_leaves = [&] { return host_stop && host_stop(); };
  auto executed = execute(std::move(std::get<CliOptions>(outcome)),
                          [&] { return signals.caught() != 0 || host_leaves(); });
  if (!executed) {
    // A run its host stopped prints nothing more: no one is left to read it.
    if (executed.error().is_interrupted() && signals.caught() == 0 && host_leaves()) return 1;
    print_err("Error: " + executed.error().text() + "\n");
  }
  // A signal ends the command by that signal, also one that came when the
  // run had no question left to ask (as its last lines were printed).
  if (const int signal = signals.caught(); signal != 0) return 128 + signal;
  // Any failure without a caught signal, including a stop asked by the host alone, exits with
  // status 1.
  return executed ? 0 : 1;
}

}  // namespace tessaplane_core::cli
