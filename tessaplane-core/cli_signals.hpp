// Ctrl-C (SIGINT) and SIGTERM during a command run: instead of ending the
// process wherever it is (or, inside a Python host, only being noticed once
// the whole run is over), they ask the run to stop at its next stop poll, so
// that it ends without leaving a result or a partial file behind.
#pragma once

#include <csignal>

namespace tessaplane_core::cli {

// For its lifetime, SIGINT and SIGTERM set a flag (their handler does
// nothing else) instead of acting as before; the handlers found are put back
// when it ends. It takes the signals only on the process's main thread (the
// one a host such as Python handles signals on), only when no other instance
// holds them, and leaves a signal that is ignored (a background job's SIGINT)
// ignored. Elsewhere it changes nothing and never reports a signal.
class StopSignals {
 public:
  StopSignals() noexcept;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first of the signals received since construction, or 0.
  int caught() const noexcept;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction saved_[2] = {};
  bool installed_[2] = {false, false};
  bool owner_ = false;
};

}  // namespace tessaplane_core::cli
