#include "cli_signals.hpp"

#include <unistd.h>

#include <atomic>

namespace tessaplane_core::cli {

namespace {

// Written by the handler, on whichever thread the signal lands: a lock-free
// atomic is safe to use there.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Only the main thread takes or gives back the signals.
bool g_taken = false;

extern "C" void note_stop_signal(int signal) {
  int none = 0;
  g_caught.compare_exchange_strong(none, signal);
}

}  // namespace

StopSignals::StopSignals() noexcept {
  if (::gettid() != ::getpid() || g_taken) return;
  g_taken = true;
  owner_ = true;
  g_caught.store(0);
  struct sigaction ours {};
  ours.sa_handler = note_stop_signal;
  sigemptyset(&ours.sa_mask);
  // Interrupted reads and writes resume, so that a stop request never turns
  // into a failed image read or write.
  ours.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction found {};
    if (::sigaction(kSignals[i], nullptr, &found) != 0) continue;
    if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kSignals[i], &ours, &saved_[i]) == 0;
  }
}

StopSignals::~StopSignals() {
  if (!owner_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  g_taken = false;
}

int StopSignals::caught() const noexcept { return owner_ ? g_caught.load() : 0; }

}  // namespace tessaplane_core::cli
