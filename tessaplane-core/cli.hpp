// The tessaplane command: argument parsing, the fixed texts, single-folder
// and batch runs, result and slab files, progress, summaries and timings.
// It has no executable of its own; the Python module's cli_main calls
// run_cli with the arguments after the program name. Everything here runs on
// the calling thread and writes to the process's own standard output (line by
// line, flushed) and standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "hooks.hpp"
#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::cli {

using image_source::Path;

inline constexpr std::string_view VERSION = "2.0.0";

// The usage text printed by --help, -h and a call without arguments.
std::string_view usage_text() noexcept;
// "Supported image extensions:\n  .jpg  .jpeg  ...\n"
std::string formats_text();

struct CliOptions {
  config::FocusStackConfig config;
  std::optional<std::string> folder;
  std::optional<std::string> batch;
  // Cleaned: no leading dots, lower case, one of "inherit" and the six
  // extensions without their dot.
  std::optional<std::string> batch_format;
  std::optional<std::string> output;
  std::optional<std::string> slab_format;
  std::optional<std::uint8_t> quality;
  bool output_steps = false;
  bool only_slab = false;
  bool timings = false;
};

// A text was printed; the command ends with status 0.
struct Done {};
// The arguments were refused; the message is printed as "Error: {}".
struct ArgError {
  std::string message;
};
using ParseOutcome = std::variant<CliOptions, Done, ArgError>;

// Reads an option value as T: an unsigned or signed integer (decimal digits,
// an optional "+", "-" only for signed types, range-checked), or a float
// (optional sign, digits with an optional point, optional exponent, or
// inf/infinity/nan in any case; no range check). Refusals read
// "--{option} expects a number, got '{text}'". Instantiated for std::size_t,
// std::int64_t, std::uint8_t, float and double.
template <class T>
Result<T, std::string> parse_number(std::string_view option, std::string_view text);

// Turns the arguments (without the program name) into options, prints one of
// the fixed texts, or refuses them. Prints nothing else.
ParseOutcome parse(std::span<const std::string> args);

// ---- timings ---------------------------------------------------------------

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 10^9

  Duration& operator+=(const Duration& other) noexcept;
  double seconds() const noexcept {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }
  // now - start; zero when the clock reads earlier than start.
  static Duration between(std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point now) noexcept;
};

// Wall-clock time per engine stage, over a whole command-line run. One
// thread only; a use while another is in progress is a programming error.
class StageTimings {
 public:
  using Clock = std::chrono::steady_clock;

  // Closes the running period and opens one for `stage`, unless `stage` is
  // the one running.
  void enter(Stage stage, Clock::time_point now = Clock::now());
  // Adds the running period, if any, to its stage's total.
  void close(Clock::time_point now = Clock::now());

  // At most one entry per stage, in the order stages first ended a period.
  const std::vector<std::pair<Stage, Duration>>& totals() const noexcept { return totals_; }
  const std::optional<std::pair<Stage, Clock::time_point>>& current() const noexcept {
    return current_;
  }

 private:
  class Use;
  void close_locked(Clock::time_point now);

  std::vector<std::pair<Stage, Duration>> totals_;
  std::optional<std::pair<Stage, Clock::time_point>> current_;
  bool in_use_ = false;
};

// "\nTimings\n", the threads line, one row per stage and the total.
std::string timings_report(const StageTimings& timings, const Duration& total,
                           std::size_t threads);

// ---- hooks -------------------------------------------------------------------

// Prints "  {:5.1}%  {message}" for a non-empty message; with --timings,
// switches the running stage.
void cli_progress_hook(const CliOptions& options, StageTimings& timings, double fraction,
                       Stage stage, std::string_view message);

// Where and how the slab images of one run are written, and how many of them
// could not be.
struct SlabSink {
  Path folder;
  std::string extension;
  std::uint8_t quality = 95;
  std::size_t failed = 0;
};

// Writes one slab image as folder/{name}.{extension}; a failure is a warning
// on standard error and never fails the run.
void cli_slab_hook(SlabSink& sink, std::string_view name, const ImageBuf& image);

// ---- naming ------------------------------------------------------------------

// The parent of a path by its components: trailing separators and "."
// components after the first do not count; a bare name's parent is the empty
// path; a root or an empty path has none.
std::optional<Path> parent(const Path& path);
// `--output`, else FOLDER/stacked.jpg.
Path result_file(const CliOptions& options, const Path& folder);
// The result file's folder joined with "tessaplane_slabs" ("." when the result
// path has no parent).
Path slab_folder_for(const Path& result_file);
// `--slab-format` (default "tiff") without its leading dots, case kept.
std::string slab_extension(const CliOptions& options);
// The most common lower-cased extension among the files; the first met wins a
// tie.
std::string inherited_extension(std::span<const Path> images);

// ---- runs ----------------------------------------------------------------------

// One scene folder of a batch with its image files, in path order.
struct ImageSet {
  Path path;
  std::string name;
  std::vector<Path> images;
};

// The subfolders of `batch` that hold images, in path order, leaving out
// hidden folders, "tessaplane_slabs" and the output folder. Prints a
// "Skipping" line for each subfolder whose images cannot be listed or that
// has none.
Result<std::vector<ImageSet>> discover_sets(const Path& batch, const Path& output);

// Asks a command run to end: true stops it with Interrupted at the engine's
// next stop poll, before a result is saved or while it is saved (until the
// new file takes the destination's place), or before the next set of a
// batch. Empty: the run cannot be stopped.
using StopQuery = std::function<bool()>;

// One engine run over `config`, then the result file or the slab summary.
Result<void> stack_one(const config::FocusStackConfig& config, const CliOptions& options,
                       const Path& result_file, const Path& slab_folder, StageTimings& timings,
                       const StopQuery& stop = {});

// Runs the folder or the batch the options name and prints the summaries.
// A stop ends a batch as a whole, without its summary.
Result<void> execute(CliOptions options, const StopQuery& stop = {});

// The command's entry: returns the exit status. While the run goes, SIGINT
// and SIGTERM stop it (see StopSignals); a run so stopped prints
// "Error: Interrupted". Once either has come, the status is 128 + the
// signal's number, as a shell reports a command ended by that signal.
// `host_stop`, when given, is asked along with them: true once the host that
// runs the command is going away (a Python program exiting while the command
// runs on another of its threads). A run it stops prints nothing more, there
// being no one left to read it, and returns 1.
int run_cli(std::span<const std::string> args, const StopQuery& host_stop = {});

}  // namespace tessaplane_core::cli
