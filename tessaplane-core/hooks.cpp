#include "hooks.hpp"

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
  return "unknown";
}

}  // namespace tessaplane_core::hooks
