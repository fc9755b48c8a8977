#include "webrig/timeout/throttle.h"

#include <gtest/gtest.h>

#include <atomic>

namespace webrig::timeout {
namespace {

using std::chrono::milliseconds;

TEST(ThrottleTest, UnlimitedIsAlwaysReady) {
  Throttle t;
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(t.Limit(), Throttle::kUnlimited);
  t.Consume(1 << 30, now);
  EXPECT_TRUE(t.Ready(now));
  EXPECT_EQ(t.ReadyAt(now), now);
  EXPECT_EQ(t.TotalConsumed(), 1 << 30);
}

TEST(ThrottleTest, DebtIsPaidAtTheLimit) {
  Throttle t;
  const SteadyTime t0{};
  t.SetLimit(1000, t0);
  EXPECT_TRUE(t.Ready(t0));
  t.Consume(500, t0);  // half a second of debt
  EXPECT_FALSE(t.Ready(t0));
  EXPECT_EQ(t.ReadyAt(t0 + milliseconds(250)), t0 + milliseconds(500));
  EXPECT_FALSE(t.Ready(t0 + milliseconds(499)));
  EXPECT_TRUE(t.Ready(t0 + milliseconds(500)));

  // Two connections share the bucket: both chunks are paid for in turn.
  const SteadyTime t1 = t0 + milliseconds(500);
  t.Consume(300, t1);
  t.Consume(300, t1);
  EXPECT_EQ(t.ReadyAt(t1), t1 + milliseconds(600));
}

TEST(ThrottleTest, IdleTimeEarnsOnlyAShortBurst) {
  Throttle t;
  const SteadyTime t0{};
  t.SetLimit(1000, t0);
  EXPECT_TRUE(t.Ready(t0 + std::chrono::seconds(10)));
  // 10 s of quiet are worth 50 ms of credit, not 10 s.
  t.Consume(1050, t0 + std::chrono::seconds(10));
  EXPECT_EQ(t.ReadyAt(t0 + std::chrono::seconds(10)), t0 + std::chrono::seconds(11));
}

TEST(ThrottleTest, LimitChangesWakeSubscribersAndApplyAtOnce) {
  Throttle t;
  std::atomic<int> woken{0};
  uint64_t id = t.Subscribe([&] { woken.fetch_add(1); });
  const SteadyTime t0{};
  t.SetLimit(100, t0);
  EXPECT_EQ(t.Limit(), 100);
  t.Consume(1000, t0);
  EXPECT_FALSE(t.Ready(t0));
  t.SetLimit(0, t0);  // unlimited again: the debt is forgiven
  EXPECT_EQ(t.Limit(), Throttle::kUnlimited);
  EXPECT_TRUE(t.Ready(t0));
  t.SetLimit(-1);
  EXPECT_EQ(woken.load(), 3);
  t.Unsubscribe(id);
  t.SetLimit(5);
  EXPECT_EQ(woken.load(), 3);
}

TEST(ThrottleTest, ThrottleFlagFromStartUpIsBytesPerSecond) {
  // --throttle 100 (kilobits per second) sets 12800 bytes per second.
  Throttle t;
  t.SetLimit(100 * 128);
  EXPECT_EQ(t.Limit(), 12800);
}

TEST(MeterTest, IntervalsOfMoreThanOneSecond) {
  Meter m;
  const SteadyTime t0{};
  EXPECT_EQ(m.BPS(t0), 0);
  m.Record(1000, t0);
  EXPECT_EQ(m.BPS(t0 + milliseconds(500)), 0);  // no interval closed yet
  m.Record(1000, t0 + milliseconds(1000));         // exactly 1 s: still open
  EXPECT_EQ(m.BPS(t0 + milliseconds(1000)), 0);
  m.Record(2000, t0 + milliseconds(2000));  // 4000 bytes over 2 s
  EXPECT_DOUBLE_EQ(m.BPS(t0 + milliseconds(2000)), 2000);
  EXPECT_DOUBLE_EQ(m.BPS(t0 + milliseconds(4000)), 2000);
  EXPECT_EQ(m.BPS(t0 + milliseconds(4001)), 0);  // stale after 2 s
  m.Record(0, t0 + milliseconds(9000));           // reads of 0 bytes change nothing
  EXPECT_EQ(m.BPS(t0 + milliseconds(4001)), 0);
  m.Record(500, t0 + milliseconds(4500));  // closes the interval begun at 2 s
  EXPECT_DOUBLE_EQ(m.BPS(t0 + milliseconds(4500)), 200);
}

TEST(OfflineTest, SwitchesOnAndOff) {
  EXPECT_FALSE(SimulateOffline());
  SetSimulateOffline(true);
  EXPECT_TRUE(SimulateOffline());
  SetSimulateOffline(false);
  EXPECT_FALSE(SimulateOffline());
}

}  // namespace
}  // namespace webrig::timeout
