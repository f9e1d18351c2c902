// Holds every thread of the shared pool, for the tests of what a stage does
// while the pool cannot run its work (as when other engine calls keep it
// busy).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "pool.hpp"

namespace tessaplane_core::test_support {

// Every pool thread runs a task that waits until release(); work handed to
// the pool meanwhile cannot begin. A hold ends by itself after kLimit, so
// that a stage which waits for the pool without ever asking to stop fails
// its test instead of hanging it.
class PoolBlocker {
 public:
  static constexpr std::chrono::seconds kLimit{10};

  PoolBlocker() {
    for (std::size_t i = 0; i < threads_; ++i) scope_.spawn([this] { hold(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kLimit, [this] { return holding_ == threads_; });
  }
  ~PoolBlocker() {
    release();
    scope_.wait();
  }
  PoolBlocker(const PoolBlocker&) = delete;
  PoolBlocker& operator=(const PoolBlocker&) = delete;

  // Whether every pool thread holds now: nothing else can run.
  bool holding_all() {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_ == threads_;
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait_for(lock, kLimit, [this] { return released_; });
    --holding_;
  }

  const std::size_t threads_ = pool::thread_count();
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t holding_ = 0;
  bool released_ = false;
  pool::TaskScope scope_;  // last member: its tasks use the others
};

}  // namespace tessaplane_core::test_support
