/*
 * Runs WaitGroup with real threads to check release at zero, leaving early on a cancelled context,
 * and the abort on a negative count.
 */
#include "core/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"

namespace core {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  // Added before any worker starts, since an early Done would take the count below zero.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      // Counted before Done, so a waiter released at zero must read 8.
      ++finished;
      wg.Done();
    });
  }
  std::vector<std::jthread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      wg.Wait();
      EXPECT_EQ(finished.load(), 8);
      ++released;
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
  // Destroying a jthread joins it, so released is final when read.
  waiters.clear();
  EXPECT_EQ(released.load(), 3);
}

TEST(WaitGroupTest, WaitWithContextEndsOnCancel) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  try {
    wg.Wait(ctx);
    ADD_FAILURE() << "Wait returned";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrCanceled()));
  }
  EXPECT_EQ(wg.Count(), 1);  // the waiter left, the count stays
  wg.Done();
  wg.Wait(Background());
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  // Starts the child by running the test program afresh, not by a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative count");
}

}  // namespace
}  // namespace core
