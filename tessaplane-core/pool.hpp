// The process-wide worker pool (oneTBB) and the channel the fusion jobs report
// through. Worker threads never call hooks; only the calling thread does.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "mat.hpp"

namespace tessaplane_core::pool {

// One thread per core the process may run on. The arena keeps no slot for an
// outside thread: the thread that submits scoped tasks waits on a channel and
// does not run tasks itself, so every slot must be a worker's.
oneapi::tbb::task_arena& arena();

// The pool's threads do not survive fork(). Before a fork, when no engine
// work is in flight, the thread library's threads are ended so that the child
// (and the parent) start a fresh set on first use. When they cannot be ended
// (work in flight, or another living thread still attached to the library),
// the child instead runs all of the pool's work on the calling thread, and
// OpenCV's own loops serially: true there.
bool runs_inline() noexcept;

// A task handed to the arena to run later, counted from hand-over until it
// has run and let go of what it holds. A process that ends while such tasks
// still wait in the queue would leave their captures unreleased: at exit it
// waits a moment for them (they are short, and each gives up at once when
// its owner has already taken its work).
void queued_task_begins() noexcept;
void queued_task_ends() noexcept;
// How many of them have not ended.
std::size_t queued_tasks() noexcept;

// Held while engine work is in flight on this thread: by every pool operation
// for its duration, and by a front end around a whole engine call (whose
// OpenCV calls use the same thread library), so that a fork never ends the
// library's threads under it. Waits while another thread is forking.
class InUse {
 public:
  InUse() noexcept;
  ~InUse();
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
};

// Number of threads of the shared pool (at least 1).
std::size_t thread_count();

// How often a thread that waits for pool work asks whether to stop: often
// enough that a stop request is seen at once, rarely enough that asking
// (a front end's callback may have to take a lock of its own) costs nothing.
inline constexpr std::chrono::milliseconds kStopPollPeriod{25};

// Waits on `cv` with `lock` held until ready() holds, and returns true.
// Every kStopPollPeriod of waiting meanwhile it asks `stop`, when there is
// one, with the lock released; when it answers true the wait ends at once
// and returns false, ready or not.
template <class Ready>
bool wait_unless_stopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         Ready&& ready, const std::function<bool()>& stop) {
  if (!stop) {
    cv.wait(lock, ready);
    return true;
  }
  while (!cv.wait_for(lock, kStopPollPeriod, ready)) {
    lock.unlock();
    const bool stopping = stop();
    lock.lock();
    if (stopping) return false;
  }
  return true;
}

// The floating-point modes that change results: flush-to-zero and
// denormals-are-zero. Each thread has its own, and a pool thread runs tasks
// under whatever modes the library gave it, not those of the thread that
// handed it the work.
class FpModes {
 public:
  static FpModes current() noexcept;
  // Both off: subnormal numbers are kept.
  static FpModes ieee() noexcept { return FpModes(0); }
  friend bool operator==(FpModes, FpModes) = default;

 private:
  friend class FpModesScope;
  explicit FpModes(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_;
};

// Puts this thread under the given modes for its lifetime, then brings back
// the modes it found. Only the mode bits change: exception flags raised
// meanwhile stay.
class FpModesScope {
 public:
  explicit FpModesScope(FpModes modes) noexcept;
  ~FpModesScope();
  FpModesScope(const FpModesScope&) = delete;
  FpModesScope& operator=(const FpModesScope&) = delete;

 private:
  FpModes saved_;
  bool changed_;
};

// f(begin, end) over parts of [0, n) of at most `grain` indices, on the pool,
// each part under the calling thread's floating-point modes. Callers work
// index by index, so the result never depends on how [0, n) was cut; a
// range of one part, or a pool of one thread, runs the parts in order on the
// calling thread.
template <class F>
void for_ranges(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain || thread_count() == 1 || runs_inline()) {
    for (std::size_t first = 0; first < n; first += std::min(grain, n - first)) {
      f(first, first + std::min(grain, n - first));
    }
    return;
  }
  const FpModes modes = FpModes::current();
  InUse in_use;
  arena().execute([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          FpModesScope scope(modes);
          f(r.begin(), r.end());
        },
        oneapi::tbb::simple_partitioner());
  });
}

// f() and g() side by side on the pool, each under the calling thread's
// floating-point modes.
template <class F, class G>
void invoke(F&& f, G&& g) {
  if (thread_count() == 1 || runs_inline()) {
    f();
    g();
    return;
  }
  const FpModes modes = FpModes::current();
  InUse in_use;
  arena().execute([&] {
    oneapi::tbb::parallel_invoke(
        [&] {
          FpModesScope scope(modes);
          f();
        },
        [&] {
          FpModesScope scope(modes);
          g();
        });
  });
}

// The number of online processors, or 0 when the system cannot tell.
std::size_t online_processors();

// f(i) for every i in [0, n) on the pool; results in index order.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  if (runs_inline()) {
    for (std::size_t i = 0; i < n; ++i) slots[i].emplace(f(i));
  } else {
    InUse in_use;
    arena().execute([&] {
      oneapi::tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { slots[i].emplace(f(i)); });
    });
  }
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Folds [0, n) in about thread_count() contiguous parts (each at least one
// index), every part starting from `zero`, then merges the parts in range
// order. The split depends only on n and the pool size, so a result is
// reproducible for a given machine.
template <class T, class Fold, class Merge>
T parallel_fold(std::size_t n, const T& zero, Fold&& fold, Merge&& merge) {
  if (n == 0) return zero;
  const std::size_t parts = std::max<std::size_t>(1, std::min(thread_count(), n));
  std::vector<T> partial(parts, zero);
  auto fold_part = [&](std::size_t p) {
    const std::size_t begin = n * p / parts;
    const std::size_t end = n * (p + 1) / parts;
    fold(partial[p], begin, end);
  };
  if (runs_inline()) {
    for (std::size_t p = 0; p < parts; ++p) fold_part(p);
  } else {
    InUse in_use;
    arena().execute([&] { oneapi::tbb::parallel_for(std::size_t{0}, parts, fold_part); });
  }
  T total = std::move(partial[0]);
  for (std::size_t p = 1; p < parts; ++p) merge(total, std::move(partial[p]));
  return total;
}

// A value made on the pool while the thread that asked for it goes on with
// other work. take() hands it over, waiting while another thread makes it,
// or makes it itself when no thread has begun yet (so a busy or one-thread
// pool never leaves it waiting), and rethrows what making it threw. A value
// never taken is given up: not begun if no thread has begun it, else waited
// for. The maker runs under the floating-point modes of the thread that
// started it.
template <class T>
class Ahead {
  enum class Phase : std::uint8_t { Waiting, Making, Made, GivenUp };

  struct State {
    std::mutex mu;
    std::condition_variable done;
    Phase phase = Phase::Waiting;
    std::function<T()> make;
    FpModes modes = FpModes::ieee();
    std::optional<T> value;
    std::exception_ptr error;
    // Counts the queued task as engine work in flight until it has run.
    std::optional<InUse> queued;

    void run() {
      try {
        FpModesScope scope(modes);
        value.emplace(make());
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        phase = Phase::Made;
      }
      done.notify_all();
    }
  };

 public:
  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { give_up(); }

  bool pending() const noexcept { return state_ != nullptr; }

  template <class F>
  void start(F&& make) {
    give_up();
    auto state = std::make_shared<State>();
    state->make = std::forward<F>(make);
    state->modes = FpModes::current();
    state_ = state;
    if (thread_count() == 1 || runs_inline()) return;
    state->queued.emplace();
    queued_task_begins();
    arena().enqueue(Queued{std::move(state)});
  }

  T take() {
    if (!state_) programming_error("pool: a value was taken that was never started");
    const std::shared_ptr<State> state = std::move(state_);
    {
      std::unique_lock<std::mutex> lock(state->mu);
      if (state->phase == Phase::Waiting) {
        state->phase = Phase::Making;
        lock.unlock();
        state->run();
      } else {
        state->done.wait(lock, [&] { return state->phase == Phase::Made; });
      }
    }
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->value);
  }

 private:
  void give_up() noexcept {
    if (!state_) return;
    const std::shared_ptr<State> state = std::move(state_);
    std::unique_lock<std::mutex> lock(state->mu);
    if (state->phase == Phase::Waiting) {
      state->phase = Phase::GivenUp;
      return;
    }
    // The maker may use what the owner lends it: it must end first.
    state->done.wait(lock, [&] { return state->phase == Phase::Made; });
  }

  // The queued task: makes the value when its owner has not begun it, then
  // lets go of the state before it stops counting as queued.
  struct Queued {
    mutable std::shared_ptr<State> state;
    void operator()() const {
      bool mine = false;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->phase == Phase::Waiting) {
          state->phase = Phase::Making;
          mine = true;
        }
      }
      if (mine) state->run();
      state->queued.reset();
      state.reset();
      queued_task_ends();
    }
  };

  std::shared_ptr<State> state_;
};

// Tasks spawned onto the pool that all end before the scope does. A task
// that throws ends only itself; its exception is rethrown by wait() on the
// spawning thread once every task has ended.
class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // Never leaves tasks running over the caller's stack.
  ~TaskScope() { block_until_idle(); }

  template <class F>
  void spawn(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++pending_;
    }
    // The arena calls its functor as const, so the task sits behind a pointer
    // that the running task takes over.
    using Job = std::optional<std::decay_t<F>>;
    auto job = std::make_unique<Job>(std::forward<F>(f));
    if (runs_inline()) {
      std::exception_ptr failure;
      try {
        (**job)();
      } catch (...) {
        failure = std::current_exception();
      }
      job.reset();
      finished(failure);
      return;
    }
    arena().enqueue([this, raw = job.get()] {
      std::unique_ptr<Job> owned(raw);
      std::exception_ptr failure;
      try {
        // Isolated so that a nested wait inside the task (OpenCV's own
        // parallel loops share this pool) cannot pick up another task.
        oneapi::tbb::this_task_arena::isolate([&] { (**owned)(); });
      } catch (...) {
        failure = std::current_exception();
      }
      // The task, whatever it captured and its holder are gone before the
      // scope can see it as finished: the scope's owner may return at once
      // (and the process end) while the pool thread is still unwinding.
      owned.reset();
      finished(failure);
    });
    job.release();
  }

  // Waits for every task, then rethrows the first task failure, if any.
  void wait() {
    block_until_idle();
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      e = std::exchange(error_, nullptr);
    }
    if (e) std::rethrow_exception(e);
  }

 private:
  void finished(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure && !error_) error_ = failure;
    if (--pending_ == 0) idle_.notify_all();
  }

  void block_until_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

  // Released last, once no task is left in the arena.
  InUse in_use_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  std::exception_ptr error_;
};

// Unbounded multi-producer, single-consumer channel. Sends never block;
// receive blocks until a message arrives or every sender is gone. Once the
// receiver is gone, sends are dropped.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { release(); }

    // False when the receiver is gone (the message is dropped).
    bool send(T message) {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->receiver) return false;
      s_->queue.push_back(std::move(message));
      s_->cv.notify_one();
      return true;
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (--s_->senders == 0) s_->cv.notify_all();
      }
      s_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    void attach() {
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next message, or nothing once every sender is gone and the queue
    // is empty.
    std::optional<T> recv() {
      bool stopped = false;
      return recv({}, stopped);
    }
    // The same, asking `stop` while it waits (see wait_unless_stopped):
    // nothing, with `stopped` set, once it answers true.
    std::optional<T> recv(const std::function<bool()>& stop, bool& stopped) {
      std::unique_lock<std::mutex> lock(s_->mu);
      stopped = !wait_unless_stopped(
          s_->cv, lock, [this] { return !s_->queue.empty() || s_->senders == 0; }, stop);
      if (stopped || s_->queue.empty()) return std::nullopt;
      T m = std::move(s_->queue.front());
      s_->queue.pop_front();
      return m;
    }
    // Drops queued messages unread; later sends find the channel closed.
    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->receiver = false;
        dropped.swap(s_->queue);
      }
      s_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tessaplane_core::pool
