#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TESSAPLANE_TEST_MXCSR 1
#endif

#include <opencv2/core/utility.hpp>

#include "pool.hpp"

using namespace tessaplane_core;

TEST(Pool, ParallelMapKeepsIndexOrder) {
  auto out = pool::parallel_map<std::size_t>(1000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(out.size(), 1000u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
  EXPECT_TRUE(pool::parallel_map<int>(0, [](std::size_t) { return 1; }).empty());
}

TEST(Pool, ParallelFoldCoversEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 3u, 1001u}) {
    auto total = pool::parallel_fold<std::size_t>(
        n, 0,
        [](std::size_t& acc, std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) acc += i + 1;
        },
        [](std::size_t& a, std::size_t b) { a += b; });
    EXPECT_EQ(total, n * (n + 1) / 2);
  }
}

TEST(Pool, ProgrammingErrorInsideMapResurfaces) {
  EXPECT_THROW(pool::parallel_map<int>(64,
                                       [](std::size_t i) -> int {
                                         if (i == 17) throw std::logic_error("boom");
                                         return 0;
                                       }),
               std::logic_error);
}

TEST(Pool, ChannelReportsDisconnectionAfterTheLastSender) {
  auto [tx, rx] = pool::Channel<int>::make();
  {
    pool::TaskScope scope;
    for (int j = 0; j < 8; ++j) {
      scope.spawn([j, s = tx]() mutable { s.send(j); });
    }
    tx.release();
    int sum = 0, count = 0;
    while (auto m = rx.recv()) {
      sum += *m;
      ++count;
    }
    scope.wait();
    EXPECT_EQ(count, 8);
    EXPECT_EQ(sum, 28);
  }
}

// A receiver that may be stopped takes a message at hand without asking;
// while nothing arrives it asks every little while, and ends with nothing
// once the answer is stop. Once every sender is gone it ends unstopped.
TEST(Pool, ReceivingAsksToStopOnlyWhileItWaits) {
  auto [tx, rx] = pool::Channel<int>::make();
  int asked = 0;
  bool stopped = true;
  tx.send(7);
  EXPECT_EQ(rx.recv([&] { return ++asked > 0; }, stopped), std::optional<int>(7));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(asked, 0);

  {
    // Sends after a time limit, so that a receiver which never stops fails
    // instead of waiting for ever.
    std::promise<void> done;
    std::thread guard([s = tx, over = done.get_future()]() mutable {
      if (over.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) s.send(-1);
    });
    EXPECT_EQ(rx.recv([&] { return ++asked == 3; }, stopped), std::nullopt);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(asked, 3);
    done.set_value();
    guard.join();
  }

  tx.release();
  asked = 0;
  EXPECT_EQ(rx.recv([&] { return ++asked > 0; }, stopped), std::nullopt);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(asked, 0);
}

TEST(Pool, SendAfterReceiverIsGoneIsDropped) {
  auto [tx, rx] = pool::Channel<int>::make();
  rx.close();
  EXPECT_FALSE(tx.send(1));
}

TEST(Pool, TaskFailureSurfacesAfterEveryTaskEnded) {
  std::atomic<int> done{0};
  pool::TaskScope scope;
  for (int j = 0; j < 6; ++j) {
    scope.spawn([j, &done] {
      if (j == 2) throw std::logic_error("task failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    });
  }
  EXPECT_THROW(scope.wait(), std::logic_error);
  EXPECT_EQ(done.load(), 5);
}

TEST(Pool, ForRangesCoversEveryIndexOnceInPartsNoLargerThanTheGrain) {
  struct Case {
    std::size_t n, grain;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{5, 5}, Case{6, 5}, Case{1000, 7}, Case{100000, 1024}, Case{9, 0}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> bad_part{false};
    pool::for_ranges(c.n, c.grain, [&](std::size_t first, std::size_t last) {
      if (first >= last || last - first > std::max<std::size_t>(c.grain, 1) || last > c.n) bad_part = true;
      for (std::size_t i = first; i < last; ++i) ++seen[i];
    });
    EXPECT_FALSE(bad_part.load()) << c.n << " by " << c.grain;
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.n << " by " << c.grain << " index " << i;
  }
  EXPECT_THROW(pool::for_ranges(100, 3, [](std::size_t first, std::size_t) {
                 if (first >= 50) throw std::logic_error("part failed");
               }),
               std::logic_error);
}

TEST(Pool, InvokeRunsBothAndAheadHandsOverItsValueOrItsFailure) {
  std::atomic<int> a{0}, b{0};
  pool::invoke([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a.load() + b.load(), 3);

  pool::Ahead<std::vector<int>> ahead;
  EXPECT_FALSE(ahead.pending());
  EXPECT_THROW(ahead.take(), ProgrammingError);
  for (int round = 1; round <= 3; ++round) {
    ahead.start([round] { return std::vector<int>(1000, round); });
    EXPECT_TRUE(ahead.pending());
    const std::vector<int> v = ahead.take();
    EXPECT_FALSE(ahead.pending());
    ASSERT_EQ(v.size(), 1000u);
    EXPECT_EQ(v.front() + v.back(), 2 * round);
  }
  ahead.start([]() -> std::vector<int> { throw std::logic_error("could not make it"); });
  EXPECT_THROW(ahead.take(), std::logic_error);
}

// With every pool thread busy, a value asked for is made by the thread that
// takes it instead of waiting for one; a value given up before any thread
// began it is never made.
TEST(Pool, AheadIsMadeByTheTakerWhenThePoolIsBusyAndNeverWhenGivenUp) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t busy = 0;
  bool release = false;
  std::atomic<int> made{0}, given_up_made{0};
  {
    pool::TaskScope scope;
    for (std::size_t t = 0; t < pool::thread_count(); ++t) {
      scope.spawn([&] {
        std::unique_lock<std::mutex> lock(mu);
        ++busy;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      });
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return busy == pool::thread_count(); }));
    }
    pool::Ahead<std::thread::id> ahead;
    ahead.start([&] {
      ++made;
      return std::this_thread::get_id();
    });
    EXPECT_EQ(ahead.take(), std::this_thread::get_id());
    {
      pool::Ahead<int> unwanted;
      unwanted.start([&] { return ++given_up_made; });
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    scope.wait();
  }
  // The given-up value's queued task has had every chance to run by now.
  const auto later = pool::parallel_map<int>(4 * pool::thread_count(), [](std::size_t) { return 1; });
  EXPECT_EQ(later.size(), 4 * pool::thread_count());
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(given_up_made.load(), 0);
}

// A value its owner made itself while the pool was busy leaves a task in the
// queue. A process that ends meanwhile still lets that task run and let go of
// what it holds (the maker and its captures) instead of leaving them behind.
TEST(Pool, AQueuedTaskLetsGoOfItsValueBeforeTheProcessEnds) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "a one-thread pool queues nothing";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    static std::atomic<bool> release{false};
    std::atomic<std::size_t> busy{0};
    // Blockers that notice their release only some milliseconds late.
    for (std::size_t t = 0; t < pool::thread_count(); ++t) {
      pool::arena().enqueue([&busy] {
        ++busy;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    while (busy.load() < pool::thread_count()) std::this_thread::yield();
    struct Token {
      int fd;
      ~Token() {
        const char c = 1;
        if (::write(fd, &c, 1) != 1) ::_exit(4);
      }
    };
    // Not make_shared: clang 14 cannot build an aggregate from parentheses.
    auto token = std::shared_ptr<Token>(new Token{fds[1]});
    pool::Ahead<int> ahead;
    ahead.start([token] { return 1; });
    token.reset();
    if (ahead.take() != 1) ::_exit(3);
    // Runs before the pool's own handler at exit, registered earlier.
    std::atexit([] { release.store(true); });
    std::exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  char c = 0;
  const ssize_t got = ::read(fds[0], &c, 1);
  ::close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, 1) << "the queued task still held the maker when the process ended";
}

#ifdef TESSAPLANE_TEST_MXCSR
// Pool threads keep their own floating-point modes: every part of a loop,
// both sides of an invoke and a value made ahead must run under the modes
// of the thread that asked for them, which get back what they had after.
TEST(Pool, WorkRunsUnderTheFloatingPointModesOfTheThreadThatStartedIt) {
  constexpr unsigned kFtzDaz = 0x8040u;
  const unsigned saved = _mm_getcsr();
  for (unsigned modes : {kFtzDaz, 0u}) {
    _mm_setcsr((saved & ~kFtzDaz) | modes);
    std::atomic<int> wrong{0}, parts{0};
    auto check = [&] {
      ++parts;
      if ((_mm_getcsr() & kFtzDaz) != modes) ++wrong;
    };
    pool::for_ranges(4096, 16, [&](std::size_t, std::size_t) { check(); });
    pool::invoke(check, check);
    pool::Ahead<int> ahead;
    ahead.start([&] {
      check();
      return 0;
    });
    (void)ahead.take();
    EXPECT_EQ(parts.load(), 4096 / 16 + 3);
    EXPECT_EQ(wrong.load(), 0) << "modes " << modes;
    EXPECT_EQ(_mm_getcsr() & kFtzDaz, modes);
  }
  _mm_setcsr(saved);
  // Afterwards the pool's threads run with their own modes again.
  std::atomic<int> ftz{0};
  pool::for_ranges(4096, 16, [&](std::size_t, std::size_t) {
    if ((_mm_getcsr() & kFtzDaz) != 0) ++ftz;
  });
  EXPECT_EQ(ftz.load(), 0);
}
#endif

// ---- fork ------------------------------------------------------------------------

namespace {

// Map, fold, a made-ahead value and scoped tasks reporting over a channel,
// as the engine uses them; 0 when every result is right, once every task has
// ended.
int pool_works() {
  const auto squares = pool::parallel_map<std::size_t>(200, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) {
    if (squares[i] != i * i) return 2;
  }
  const auto total = pool::parallel_fold<std::size_t>(
      1000, 0,
      [](std::size_t& acc, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) acc += i;
      },
      [](std::size_t& a, std::size_t b) { a += b; });
  if (total != 999u * 1000u / 2u) return 3;
  std::atomic<std::size_t> covered{0};
  std::atomic<bool> oversized{false};
  pool::for_ranges(1000, 7, [&](std::size_t first, std::size_t last) {
    covered += last - first;
    if (last - first > 7) oversized = true;
  });
  if (oversized) return 6;
  std::atomic<int> both{0};
  pool::invoke([&] { ++both; }, [&] { ++both; });
  pool::Ahead<int> ahead;
  ahead.start([] { return 41; });
  if (covered != 1000u || both != 2 || ahead.take() != 41) return 5;
  auto [tx, rx] = pool::Channel<int>::make();
  pool::TaskScope scope;
  for (int j = 1; j <= 8; ++j) scope.spawn([j, s = tx]() mutable { s.send(j); });
  tx.release();
  int sum = 0;
  while (auto m = rx.recv()) sum += *m;
  scope.wait();
  if (sum != 36) return 4;
  // The made-ahead value's task may still wait in the pool when take() made
  // the value itself: until it has run, it is work in flight, which a fork
  // must not end the pool's threads under.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool::queued_tasks() != 0) {
    if (std::chrono::steady_clock::now() > until) return 7;
    std::this_thread::yield();
  }
  return 0;
}

// Forks; the child runs `child` and exits with its result, or is ended by
// SIGALRM if it hangs. Returns the child's exit code, or -signal.
int in_forked_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::_exit(child());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

constexpr int kInline = 10;
constexpr int kThreaded = 11;

}  // namespace

TEST(PoolFork, ChildOfAnIdleProcessGetsFreshThreads) {
  ASSERT_EQ(pool_works(), 0);
  EXPECT_EQ(in_forked_child([] { return pool::runs_inline() ? kInline : pool_works(); }), 0);
  // The parent's own threads come back on its next use.
  EXPECT_EQ(pool_works(), 0);
  EXPECT_EQ(in_forked_child([] { return pool::runs_inline() ? kInline : pool_works(); }), 0);
}

TEST(PoolFork, ChildRunsInlineWhenThreadsCannotBeEnded) {
  ASSERT_EQ(pool_works(), 0);
  auto child = [] { return pool::runs_inline() ? pool_works() : kThreaded; };

  // Another living thread that used the pool keeps the thread library attached.
  std::promise<void> release;
  std::promise<int> used;
  std::thread other([&, done = release.get_future()]() mutable {
    used.set_value(pool_works());
    done.wait();
  });
  ASSERT_EQ(used.get_future().get(), 0);
  EXPECT_EQ(in_forked_child(child), 0);
  release.set_value();
  other.join();

  // A fork while a scoped task is still running in the pool: its threads are
  // left alone, and the fork does not wait for the task.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false, waited_out = false;
  {
    pool::TaskScope scope;
    scope.spawn([&] {
      std::unique_lock<std::mutex> lock(mu);
      started = true;
      cv.notify_all();
      // Bounded only so that a fork that waits for this task fails the test
      // instead of hanging it.
      waited_out = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    EXPECT_EQ(in_forked_child(child), 0);
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
    scope.wait();
  }
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(pool_works(), 0);
}

// How many parts OpenCV runs a loop of 64 stripes in: one per stripe while its
// loops run on threads, one in all when they run serially. (Its reported
// thread count may stay the same either way.)
int opencv_loop_parts() {
  std::atomic<int> parts{0};
  ::cv::parallel_for_(::cv::Range(0, 64), [&](const ::cv::Range&) { ++parts; }, 64);
  return parts.load();
}

TEST(PoolFork, OpenCvLoopsKeepTheirThreadsOnBothSides) {
  // Engine work, OpenCV's own loops among it: the fork then ends the thread
  // library's threads, OpenCV's arena included.
  ASSERT_EQ(pool_works(), 0);
  const int parts = opencv_loop_parts();
  if (pool::thread_count() > 1) {
    ASSERT_EQ(parts, 64);
  }

  EXPECT_EQ(in_forked_child([parts] {
              if (pool::runs_inline()) return kInline;
              return opencv_loop_parts() == parts ? pool_works() : 1;
            }),
            0);
  EXPECT_EQ(opencv_loop_parts(), parts);
}

TEST(PoolFork, ChildKeepsNoTaskQueuedInTheParent) {
  if (pool::thread_count() == 1) GTEST_SKIP() << "one thread: a made-ahead value is never queued";
  // Another thread waits for a value made on the pool, as a fusion waits for
  // the frames it decodes ahead, while this one forks. The child has no
  // thread to finish that task: counted as queued, it would hold the child's
  // exit back.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false, waited_out = false;
  std::thread fusion([&] {
    pool::Ahead<int> frame;
    frame.start([&] {
      std::unique_lock<std::mutex> lock(mu);
      started = true;
      cv.notify_all();
      // Bounded only so that a hang fails the test instead of blocking it.
      waited_out = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
      return 1;
    });
    // Taken only once a pool thread makes it, lest this thread make it.
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    (void)frame.take();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(pool::queued_tasks(), 1u);
  EXPECT_EQ(in_forked_child([] { return pool::queued_tasks() == 0 ? pool_works() : 1; }), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  fusion.join();
  EXPECT_FALSE(waited_out);
}
