#include "pool.hpp"

#include <unistd.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace tessaplane_core::pool {

namespace {

struct Shared {
  oneapi::tbb::global_control* limit;
  oneapi::tbb::task_arena* arena;
};

Shared make_shared_pool() {
  const int threads = std::max(1, oneapi::tbb::info::default_concurrency());
  // oneTBB sizes its worker set as the parallelism limit minus one slot for
  // an outside thread. Our arena reserves no such slot, so lift the limit by
  // one; otherwise a single-core machine would have no worker at all and
  // scoped tasks would never run.
  auto* limit = new oneapi::tbb::global_control(
      oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads) + 1);
  auto* a = new oneapi::tbb::task_arena(threads, 0);
  a->initialize();
  return {limit, a};
}

}  // namespace

oneapi::tbb::task_arena& arena() {
  // Both live for the rest of the process: tasks may still be finishing while
  // static destructors run, and the host process may unload us late.
  static const Shared shared = make_shared_pool();
  return *shared.arena;
}

std::size_t thread_count() { return static_cast<std::size_t>(std::max(1, arena().max_concurrency())); }

std::size_t online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tessaplane_core::pool
