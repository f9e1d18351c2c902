// How long operations talk to their caller: progress, stop requests and slab
// images go out through Hooks; failures come back as an Error value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "image_source.hpp"
#include "mat.hpp"

namespace tessaplane_core::hooks {

enum class Stage : std::uint8_t {
  Loading = 0,
  Culling = 1,
  Aligning = 2,
  Stacking = 3,
  Slabbing = 4,
  Complete = 5,
};

// "loading", "culling", ... as the front ends show a stage.
std::string_view stage_name(Stage stage) noexcept;

// Every member may be empty (absent). The engine calls them only on the thread
// that called into it, one at a time, and never keeps them past the call.
struct Hooks {
  std::function<void(double fraction, Stage stage, std::string_view message)> progress;
  std::function<bool()> stop;
  std::function<void(std::string_view name, const ImageBuf& image)> on_slab;

  void report(double fraction, Stage stage, std::string_view message) const {
    if (progress) progress(fraction, stage, message);
  }
  bool should_stop() const { return stop && stop(); }
};

class Error {
 public:
  enum class Kind : std::uint8_t { Load, Message, Interrupted };

  Error(LoadError e) : kind_(Kind::Load), text_(std::move(e.message)) {}
  static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }
  static Error interrupted() { return Error(Kind::Interrupted, "Interrupted"); }

  Kind kind() const noexcept { return kind_; }
  bool is_interrupted() const noexcept { return kind_ == Kind::Interrupted; }
  // The display text: the carried text, "Interrupted" for a stop.
  const std::string& text() const noexcept { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A number in fixed notation with `decimals` digits, right-aligned to at
// least `width` characters; `plus` shows the sign of non-negative numbers.
// NaN is written "NaN" and infinities "inf", as every report of the engine
// and the command line shows them.
std::string fixed(double value, int decimals, bool plus = false, int width = 0);

}  // namespace tessaplane_core::hooks

namespace tessaplane_core {
using hooks::Error;
using hooks::Hooks;
using hooks::Stage;
}  // namespace tessaplane_core
