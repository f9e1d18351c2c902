// Records what an operation reports through its hooks, for the tests of the
// stages that report progress and hand out slab images.
#pragma once

#include <algorithm>
#include <functional>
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
  // The number of reports made before each poll, for the hooks that note
  // their polls.
  std::vector<std::size_t> polls_at;

  // The same, with a stop hook that notes each poll in polls_at and answers
  // stop_when(*this) (never, when absent). A stage asks it after its reports
  // and also while it waits for the pool, so how many polls come between
  // two reports depends on timing; what a test can rely on is the poll
  // right after each report that is followed by one.
  Hooks noting_polls(std::function<bool(const Recorder&)> stop_when = {}) {
    Hooks h = hooks();
    h.stop = [this, stop_when = std::move(stop_when)] {
      polls_at.push_back(reports.size());
      return stop_when && stop_when(*this);
    };
    return h;
  }
  // Asks to stop from the moment a report starting with prefix was made: at
  // the poll right after it.
  Hooks stopping_after(std::string prefix) {
    return noting_polls([prefix = std::move(prefix)](const Recorder& r) { return r.find(prefix) != nullptr; });
  }
  // Whether the stop hook was asked after report i and before any later one.
  bool polled_after(std::size_t i) const {
    return std::find(polls_at.begin(), polls_at.end(), i + 1) != polls_at.end();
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
