#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/signal.h"

namespace core {
namespace {

void ExpectCanceled(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  }
}

TEST(SemaphoreTest, WeightedTryAcquireAndRelease) {
  Semaphore sem(5);
  EXPECT_TRUE(sem.TryAcquire(3));
  EXPECT_FALSE(sem.TryAcquire(3));
  EXPECT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release(4);
  EXPECT_TRUE(sem.TryAcquire(4));
  EXPECT_TRUE(sem.TryAcquire(0));
  sem.Release(5);
  sem.Acquire(Background(), 5);
  sem.Release(5);
}

TEST(SemaphoreTest, FirstComeFirstServed) {
  Semaphore sem(2);
  sem.Acquire(Background(), 2);
  Signal big_acquired;
  std::jthread big([&] {
    sem.Acquire(Background(), 2);
    big_acquired.Close();
  });
  // Wait until the big request is queued: then a small one may not overtake.
  while (sem.TryAcquire(0)) std::this_thread::yield();
  sem.Release(1);
  EXPECT_FALSE(sem.TryAcquire(1));  // one slot is free, but the big one is first
  sem.Release(1);
  EXPECT_TRUE(big_acquired.WaitFor(kSecond * 30));
  sem.Release(2);
}

TEST(SemaphoreTest, CancelWhileWaitingHoldsNothing) {
  Semaphore sem(1);
  sem.Acquire(Background(), 1);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx] { ExpectCanceled([&] { sem.Acquire(ctx); }); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  waiters.clear();
  sem.Release(1);
  EXPECT_TRUE(sem.TryAcquire(1));  // nothing leaked to the cancelled waiters
  sem.Release(1);
  ExpectCanceled([&, &ctx = ctx] { sem.Acquire(ctx); });  // ended context: refused even when free
  EXPECT_TRUE(sem.TryAcquire(1));
}

TEST(SemaphoreTest, GivingUpAtTheHeadLetsSmallerWaitersIn) {
  Semaphore sem(3);
  sem.Acquire(Background(), 2);  // one slot free
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread big([&, ctx = ctx] { ExpectCanceled([&] { sem.Acquire(ctx, 3); }); });
  while (sem.TryAcquire(0)) std::this_thread::yield();  // big is queued
  Signal small_acquired;
  auto [small_ctx, cancel_small] = WithCancel(Background());
  std::jthread small([&, small_ctx = small_ctx] {
    try {
      sem.Acquire(small_ctx, 1);  // fits, but queued behind big
      small_acquired.Close();
    } catch (const Error&) {
      // Cancelled while queued: the case under test.
    }
  });
  EXPECT_FALSE(small_acquired.WaitFor(kMillisecond * 10));
  cancel();  // big leaves the head: small must get its free slot now
  EXPECT_TRUE(small_acquired.WaitFor(kSecond * 10));
  cancel_small();  // (only matters when the test fails)
}

TEST(SemaphoreTest, RequestLargerThanSizeWaitsForContext) {
  Semaphore sem(2);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  ExpectCanceled([&, &ctx = ctx] { sem.Acquire(ctx, 3); });
  EXPECT_TRUE(sem.TryAcquire(2));  // it never blocked the others
}

TEST(SemaphoreTest, NeverMoreThanSizeHeld) {
  constexpr int kSize = 5;
  Semaphore sem(kSize);
  std::atomic<int> held{0};
  std::atomic<int> max_held{0};
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t, ctx = ctx] {
        for (int i = 0; i < 300; ++i) {
          int n = 1 + (t + i) % 3;
          try {
            sem.Acquire(ctx, n);
          } catch (const Error&) {
            continue;  // cancelled below
          }
          int now = held += n;
          int seen = max_held.load();
          while (now > seen && !max_held.compare_exchange_weak(seen, now)) {
          }
          held -= n;
          sem.Release(n);
        }
      });
    }
    threads.emplace_back([&, &cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel();
    });
  }
  EXPECT_LE(max_held.load(), kSize);
  EXPECT_TRUE(sem.TryAcquire(kSize));
}

TEST(SemaphoreDeathTest, ReleasingMoreThanHeldAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Semaphore sem(1);
  EXPECT_DEATH(sem.Release(1), "released more than held");
}

}  // namespace
}  // namespace core
