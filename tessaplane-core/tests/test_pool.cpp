#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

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
