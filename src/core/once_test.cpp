/*
 * Checks that Once completes its callable a single time under contention, that a callable which
 * throws leaves it open for another attempt, and that a caller arriving during a failing run takes
 * over. Sleeps inside the callables widen the overlap between threads.
 */
#include "core/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<int> after{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        once.Do([&] {
          // Keeps the first run going while the other threads arrive, so that they meet a call in
          // progress rather than a finished one.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ++runs;
        });
        // Every caller returns only after the call completed.
        if (runs.load() == 1) ++after;
      });
    }
  }
  // The jthreads joined when the block above closed, so both counts are final here.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(after.load(), 8);
  EXPECT_TRUE(once.Done());
}

TEST(OnceTest, ThrowingCallIsNotDone) {
  Once once;
  EXPECT_THROW(once.Do([] { throw std::runtime_error("first try fails"); }), std::runtime_error);
  EXPECT_FALSE(once.Done());
  int runs = 0;
  once.Do([&] { ++runs; });
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
}

TEST(OnceTest, WaiterRunsWhenTheRunningCallThrows) {
  Once once;
  std::atomic<bool> first_started{false};
  std::atomic<int> second_runs{0};
  std::jthread first([&] {
    try {
      once.Do([&] {
        // Set from inside the callable, so the main thread reaches its own Do only once this run
        // is under way.
        first_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("fails");
      });
    } catch (const std::runtime_error&) {
      // The failure is the case under test.
    }
  });
  while (!first_started) std::this_thread::yield();
  once.Do([&] { ++second_runs; });  // waits for the first, then runs itself
  EXPECT_EQ(second_runs.load(), 1);
  EXPECT_TRUE(once.Done());
}

}  // namespace
}  // namespace core
