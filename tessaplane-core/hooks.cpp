/*
 * Turns stages into their display names and numbers into the fixed-notation text that reports use.
 */
#include "hooks.hpp"

#include <cmath>
#include <cstdio>

namespace tessaplane_core::hooks {

std::string_view stage_name(Stage stage) noexcept {
  switch (stage) {
    case Stage::Loading: return "loading";
    case Stage::Culling: return "culling";
    case Stage::Aligning: return "aligning";
    case Stage::Stacking: return "stacking";
    case Stage::Slabbing: return "slabbing";
    case Stage::Complete: return "complete";
  }
  // A value outside the enumerators, which a byte-based enum can hold, reads "unknown".
  return "unknown";
}

std::string fixed(double value, int decimals, bool plus, int width) {
  std::string body;
  if (std::isnan(value)) {
    body = "NaN";
  } else if (std::isinf(value)) {
    // Negative infinity always shows its sign; positive infinity gets a plus only when asked.
    body = value < 0 ? "-inf" : (plus ? "+inf" : "inf");
  } else {
    char buf[512];
    std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, value);
    body = buf;
  }
  // Padding goes on the left: fixed(3.14159, 2, true, 7) gives "  +3.14".
  if (width > 0 && body.size() < static_cast<std::size_t>(width)) {
    body.insert(0, static_cast<std::size_t>(width) - body.size(), ' ');
  }
  return body;
}

}  // namespace tessaplane_core::hooks
