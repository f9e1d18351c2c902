// Records what an operation reports through its hooks, for the tests of the
// stages that report progress and hand out slab images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hooks.hpp"

namespace tessaplane_core::test_support {

struct Report {
  double fraction;
  Stage stage;
  std::string message;
};

struct Recorder {
  std::vector<Report> reports;
  std::vector<std::string> slabs;

  // progress and on_slab; no stop hook.
  Hooks hooks() {
    Hooks h;
    h.progress = [this](double f, Stage s, std::string_view m) {
      reports.push_back({f, s, std::string(m)});
    };
    h.on_slab = [this](std::string_view name, const ImageBuf&) { slabs.emplace_back(name); };
    return h;
  }
  // The same, with a stop hook that counts its polls in `polls` and asks to
  // stop at the first, or (counting_hooks) never.
  Hooks stopping_hooks(int& polls) { return polling(polls, true); }
  Hooks counting_hooks(int& polls) { return polling(polls, false); }
  Hooks polling(int& polls, bool stop) {
    Hooks h = hooks();
    h.stop = [&polls, stop] {
      ++polls;
      return stop;
    };
    return h;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.message);
    return out;
  }
  bool saw(const std::string& m) const {
    for (const auto& r : reports) {
      if (r.message == m) return true;
    }
    return false;
  }
  // The first report whose message starts with prefix, or null.
  const Report* find(const std::string& prefix) const {
    for (const auto& r : reports) {
      if (r.message.rfind(prefix, 0) == 0) return &r;
    }
    return nullptr;
  }
};

}  // namespace tessaplane_core::test_support
