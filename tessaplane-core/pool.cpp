#include "pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

namespace tessaplane_core::pool {

namespace {

struct Shared {
  oneapi::tbb::global_control* limit;
  oneapi::tbb::task_arena* arena;
};

std::size_t pool_threads() {
  static const std::size_t threads =
      static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
  return threads;
}

// The pool once made; read by the fork handlers.
std::atomic<Shared*> g_shared{nullptr};

std::atomic<std::size_t> g_queued{0};

// Bounded: a task stuck behind long work must not keep the process alive.
void wait_for_queued_tasks() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (g_queued.load() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Shared* make_shared_pool() {
  std::atexit(wait_for_queued_tasks);
  const std::size_t threads = pool_threads();
  // oneTBB sizes its worker set as the parallelism limit minus one slot for
  // an outside thread. Our arena reserves no such slot, so lift the limit by
  // one; otherwise a single-core machine would have no worker at all and
  // scoped tasks would never run.
  auto* limit = new oneapi::tbb::global_control(
      oneapi::tbb::global_control::max_allowed_parallelism, threads + 1);
  auto* a = new oneapi::tbb::task_arena(static_cast<int>(threads), 0);
  a->initialize();
  auto* shared = new Shared{limit, a};
  g_shared.store(shared);
  return shared;
}

// ---- fork --------------------------------------------------------------------
//
// A forked child holds a copy of the thread library's state but none of its
// threads, so work handed to the pool there would wait for ever; a new arena
// in the child waits just the same. The library can end its threads only
// when no arena is held (ours, and the one OpenCV keeps for its own loops
// once it has run one) and no other living thread is attached to it. So
// before a fork that follows engine work, when none is in flight, both arenas
// are let go and the library's threads ended (waiting for them); both
// processes then get fresh threads on their next use. The parent pays this
// once per fork that follows engine work; other forks, and those that run no
// handlers (vfork, posix_spawn, as Python's subprocess uses), pay nothing.
// When the threads cannot be ended, the child works without them.

std::atomic<std::size_t> g_users{0};
std::atomic<bool> g_forking{false};
std::atomic<bool> g_inline{false};
// Engine work may have started threads since they were last ended. Set from
// the start, for work that ran before any use was counted.
std::atomic<bool> g_dirty{true};
// Written by the forking thread before the fork, read by it on both sides.
bool g_child_has_threads = false;
bool g_released_opencv = false;
int g_opencv_threads = 0;

void set_opencv_threads(int n) noexcept {
  try {
    ::cv::setNumThreads(n);
  } catch (...) {
    // OpenCV then keeps its loops as they were: at worst serial, never wrong.
  }
}

void before_fork() noexcept {
  g_forking.store(true);
  g_child_has_threads = false;
  g_released_opencv = false;
  if (g_inline.load() || g_users.load() != 0) return;
  if (!g_dirty.load()) {
    g_child_has_threads = true;
    return;
  }
  try {
    g_opencv_threads = ::cv::getNumThreads();
    ::cv::setNumThreads(0);  // lets go of OpenCV's arena
  } catch (...) {
    return;
  }
  g_released_opencv = true;
  if (Shared* shared = g_shared.load()) shared->arena->terminate();
  oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
  g_child_has_threads = oneapi::tbb::finalize(handle, std::nothrow);
  if (g_child_has_threads) g_dirty.store(false);
}

void after_fork_in_parent() noexcept {
  if (g_released_opencv) set_opencv_threads(g_opencv_threads);
  g_forking.store(false);
}

// OpenCV's loops, run on the calling thread. A child that inherited the
// thread library's state without its threads gives OpenCV this in place of
// its own arena: releasing that arena there (as setting OpenCV's thread count
// does) waits for threads that do not exist.
class CallingThreadLoops final : public ::cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    body(0, tasks, data);
  }
  int getThreadNum() const override { return 0; }
  int getNumThreads() const override { return 1; }
  int setNumThreads(int) override { return 1; }
  const char* getName() const override { return "calling thread"; }
};

// Made before any fork, so that the child only takes a reference.
const std::shared_ptr<::cv::parallel::ParallelForAPI> g_calling_thread_loops =
    std::make_shared<CallingThreadLoops>();

void after_fork_in_child() noexcept {
  // Tasks queued in the parent never run here: no thread took them over.
  g_queued.store(0);
  if (g_child_has_threads) {
    if (g_released_opencv) set_opencv_threads(g_opencv_threads);
  } else if (!g_inline.load()) {
    g_inline.store(true);
    // Keeps OpenCV's loops off the inherited state of the library too,
    // without touching that state.
    try {
      ::cv::parallel::setParallelForBackend(g_calling_thread_loops, false);
    } catch (...) {
      // OpenCV keeps its own backend; nothing better is left to try.
    }
  }
  g_forking.store(false);
}

[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

bool runs_inline() noexcept { return g_inline.load(std::memory_order_relaxed); }

void queued_task_begins() noexcept { g_queued.fetch_add(1); }
void queued_task_ends() noexcept { g_queued.fetch_sub(1); }
std::size_t queued_tasks() noexcept { return g_queued.load(); }

InUse::InUse() noexcept {
  // Counted first, then checked: a fork that starts meanwhile either sees
  // this use or is seen by it (both sequentially consistent).
  for (;;) {
    g_users.fetch_add(1);
    if (!g_forking.load()) {
      if (!g_dirty.load(std::memory_order_relaxed)) g_dirty.store(true, std::memory_order_relaxed);
      return;
    }
    g_users.fetch_sub(1);
    while (g_forking.load()) std::this_thread::yield();
  }
}

InUse::~InUse() { g_users.fetch_sub(1); }

oneapi::tbb::task_arena& arena() {
  // Both live for the rest of the process: tasks may still be finishing while
  // static destructors run, and the host process may unload us late.
  static Shared* const shared = make_shared_pool();
  return *shared->arena;
}

std::size_t thread_count() { return pool_threads(); }

// ---- floating-point modes ------------------------------------------------------

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint64_t kModeBits = 0x8040u;  // MXCSR: FTZ (bit 15) | DAZ (bit 6)
std::uint64_t read_modes() noexcept { return _mm_getcsr() & kModeBits; }
void write_modes(std::uint64_t bits) noexcept {
  _mm_setcsr(static_cast<unsigned>((_mm_getcsr() & ~kModeBits) | bits));
}
#elif defined(__aarch64__)
constexpr std::uint64_t kModeBits = (1ull << 24) | (1ull << 19);  // FPCR: FZ | FZ16
std::uint64_t read_modes() noexcept { return __builtin_aarch64_get_fpcr64() & kModeBits; }
void write_modes(std::uint64_t bits) noexcept {
  __builtin_aarch64_set_fpcr64((__builtin_aarch64_get_fpcr64() & ~kModeBits) | bits);
}
#else
std::uint64_t read_modes() noexcept { return 0; }
void write_modes(std::uint64_t) noexcept {}
#endif

}  // namespace

FpModes FpModes::current() noexcept { return FpModes(read_modes()); }

FpModesScope::FpModesScope(FpModes modes) noexcept : saved_(FpModes::current()) {
  changed_ = !(saved_ == modes);
  if (changed_) write_modes(modes.bits_);
}

FpModesScope::~FpModesScope() {
  if (changed_) write_modes(saved_.bits_);
}

std::size_t online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tessaplane_core::pool
