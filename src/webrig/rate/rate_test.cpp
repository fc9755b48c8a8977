#include "webrig/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/error.h"

namespace webrig::rate {
namespace {

using std::chrono::milliseconds;
using TimePoint = TokenQueue::TimePoint;

struct Step {
  int at_ms;      // time since creation
  int tries;      // TryTake calls at that time
  int succeeded;  // how many of them must succeed
};

struct Scenario {
  const char* name;
  int64_t rate;
  int64_t burst;
  std::vector<Step> steps;
};

TEST(TokenQueueTest, BurstTable) {
  const Scenario scenarios[] = {
      {"fresh limiter waits one interval", 8, 20, {{0, 1, 0}, {124, 1, 0}, {125, 2, 1}, {249, 1, 0}, {250, 1, 1}}},
      // 20 queued plus the one the refill task holds; the 22nd comes one
      // interval after the burst.
      {"idle 3 s lets 21 through", 8, 20, {{3000, 22, 21}, {3124, 1, 0}, {3125, 2, 1}, {3250, 1, 1}}},
      {"idle burst+1 intervals", 8, 20, {{2625, 22, 21}}},
      {"idle burst intervals", 8, 20, {{2500, 21, 20}}},
      // After a take from a full queue the task sleeps from the take, so
      // the schedule shifts to the take time.
      {"schedule restarts at the take", 8, 20, {{3000, 1, 1}, {3100, 20, 20}, {3124, 1, 0}, {3125, 1, 1}}},
      {"queue refills while idle", 8, 20, {{3000, 21, 21}, {3000 + 125 * 5, 6, 5}}},
      {"no room at all", 8, 0, {{0, 1, 0}, {1000, 2, 1}, {1124, 1, 0}, {1125, 1, 1}}},
      {"rate 3", 3, 1, {{333, 1, 0}, {334, 1, 1}, {666, 1, 0}, {667, 1, 1}}},
  };
  for (const Scenario& s : scenarios) {
    const TimePoint t0{};
    TokenQueue q(core::Duration(1000000000LL / s.rate), s.burst, t0);
    for (const Step& step : s.steps) {
      int ok = 0;
      for (int i = 0; i < step.tries; ++i) ok += q.TryTake(t0 + milliseconds(step.at_ms)) ? 1 : 0;
      EXPECT_EQ(ok, step.succeeded) << s.name << " at " << step.at_ms << " ms";
    }
  }
}

TEST(TokenQueueTest, NextRefillAfterBurst) {
  const TimePoint t0{};
  TokenQueue q(milliseconds(125), 20, t0);
  EXPECT_EQ(q.Available(t0 + milliseconds(3000)), 21);
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(q.TryTake(t0 + milliseconds(3000)));
  EXPECT_FALSE(q.TryTake(t0 + milliseconds(3000)));
  EXPECT_EQ(q.NextRefill(), t0 + milliseconds(3125));
}

TEST(LimiterTest, RateBelowOneIsAProgrammingError) {
  try {
    NewLimiter(0, 20);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.Value(), "RequestsPerSecond must be > 0");
  }
}

TEST(LimiterTest, ConcurrentWaitersEachGetAToken) {
  // A fast limiter, so this finishes quickly; what matters is that every
  // waiter returns and none is lost.
  auto limiter = NewLimiter(1000, 2);
  std::vector<std::jthread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) limiter->Wait();
      done.fetch_add(1);
    });
  }
  threads.clear();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace webrig::rate
