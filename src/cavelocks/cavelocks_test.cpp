#include "cavelocks/cavelocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace cavelocks {
namespace {

// The map is process-wide: every test uses cave ids of its own.

TEST(CaveLocksTest, LockRefusesHeldCaveUntilUnlocked) {
  auto first = Lock("lock-a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->lost.IsClosed());
  EXPECT_FALSE(Lock("lock-a"));
  EXPECT_FALSE(first->lost.Close());  // only its own unlock ends a hold

  auto other = Lock("lock-b");  // another cave is independent
  ASSERT_TRUE(other);

  first->unlock();
  EXPECT_TRUE(first->lost.IsClosed());
  EXPECT_FALSE(other->lost.IsClosed());
  first->unlock();  // twice: harmless, cave stays free

  auto again = Lock("lock-a");
  ASSERT_TRUE(again);
  again->unlock();
  other->unlock();
}

TEST(CaveLocksTest, ProbeLeavesCaveFree) {
  auto probe = Lock("probe");
  ASSERT_TRUE(probe);
  probe->unlock();
  auto hold = Lock("probe");
  ASSERT_TRUE(hold);
  hold->unlock();
}

TEST(CaveLocksTest, ForceLockTakesCaveAndFormerUnlockLeavesNewHolder) {
  auto first = Lock("force");
  ASSERT_TRUE(first);
  Hold second = ForceLock("force");
  EXPECT_TRUE(first->lost.IsClosed());
  EXPECT_FALSE(second.lost.IsClosed());

  first->unlock();  // the former holder's way out
  EXPECT_FALSE(second.lost.IsClosed());
  EXPECT_FALSE(Lock("force"));

  second.unlock();
  EXPECT_TRUE(second.lost.IsClosed());
  auto free_again = Lock("force");
  ASSERT_TRUE(free_again);
  free_again->unlock();
}

TEST(CaveLocksTest, ForceLockOnFreeCaveIsALock) {
  Hold hold = ForceLock("force-free");
  EXPECT_FALSE(hold.lost.IsClosed());
  EXPECT_FALSE(Lock("force-free"));
  hold.unlock();
  EXPECT_TRUE(hold.lost.IsClosed());
}

// Changes (install, update, heal, uninstall) and launches exclude each other;
// a reader yields to a launch, launches share the cave.
TEST(CaveLocksTest, ChangeRefusesLaunchAndLaunchRefusesChange) {
  Holder holder;
  auto change = LockToChange("change-a", "its queued update (download d1)");
  ASSERT_TRUE(change);
  EXPECT_FALSE(LockToLaunch("change-a", &holder));
  EXPECT_EQ(holder.activity, "its queued update (download d1)");
  EXPECT_FALSE(holder.launch);
  EXPECT_FALSE(change->lost.IsClosed());  // a refused launch takes nothing
  EXPECT_FALSE(LockToChange("change-a", "an uninstall", &holder));
  EXPECT_FALSE(Lock("change-a"));
  change->unlock();

  auto launch = LockToLaunch("change-a", &holder);
  ASSERT_TRUE(launch);
  holder = {};
  EXPECT_FALSE(LockToChange("change-a", "an uninstall", &holder));
  EXPECT_TRUE(holder.launch);
  EXPECT_EQ(holder.activity, "a launch");
  EXPECT_FALSE(Lock("change-a"));
  launch->unlock();
  auto free_again = LockToChange("change-a", "an uninstall");
  ASSERT_TRUE(free_again);
  free_again->unlock();
}

TEST(CaveLocksTest, LaunchTakesAReaderAndSharesWithLaunches) {
  auto reader = Lock("launch-share");
  ASSERT_TRUE(reader);
  auto first = LockToLaunch("launch-share");
  ASSERT_TRUE(first);
  EXPECT_TRUE(reader->lost.IsClosed());
  reader->unlock();  // the former reader's way out leaves the launch in place

  auto second = LockToLaunch("launch-share");
  ASSERT_TRUE(second);
  first->unlock();
  first->unlock();  // twice: still one share
  EXPECT_FALSE(second->lost.IsClosed());
  EXPECT_FALSE(LockToChange("launch-share", "an uninstall"));  // the second game still runs
  EXPECT_FALSE(Lock("launch-share"));

  second->unlock();
  EXPECT_TRUE(second->lost.IsClosed());
  auto after = Lock("launch-share");
  ASSERT_TRUE(after);
  after->unlock();
}

// A holder's reaction to losing the cave may call back into the package
// (release, probe, re-take); the lost signal is closed outside the map's lock.
TEST(CaveLocksTest, LostReactionMayCallBackIn) {
  auto first = Lock("reentrant");
  ASSERT_TRUE(first);
  std::atomic<bool> probed_held{false};
  Hold second;
  {
    // Watch the lost signal from a thread, as holders do.
    std::thread watcher([&] {
      first->lost.Wait();
      first->unlock();
      probed_held = !Lock("reentrant").has_value();
    });
    second = ForceLock("reentrant");
    watcher.join();
  }
  EXPECT_TRUE(probed_held);
  EXPECT_FALSE(second.lost.IsClosed());
  second.unlock();
}

// Whenever a hold is granted, the previous holder has either left (it
// gives up ownership before unlocking) or lost the cave (its signal closed).
TEST(CaveLocksTest, ManyThreadsNeverShareALiveHold) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 400;
  std::mutex mu;
  int owner = 0;
  std::optional<core::Signal> owner_lost;
  int violations = 0;
  std::atomic<int> taken{0};

  auto enter = [&](int me, const core::Signal& lost) {
    std::lock_guard<std::mutex> lock(mu);
    if (lost.IsClosed()) return;  // already taken away: not a live holder
    if (owner != 0 && !owner_lost->IsClosed()) ++violations;
    owner = me;
    owner_lost = lost;
  };
  auto leave = [&](int me) {
    std::lock_guard<std::mutex> lock(mu);
    if (owner == me) owner = 0;
  };

  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int me = t * 100000 + i;
        if (t == 1 && i % 4 == 0) {
          Hold h = ForceLock("contended");  // a launch always wins
          enter(me, h.lost);
          leave(me);
          h.unlock();
          continue;
        }
        auto h = Lock("contended");
        if (!h) continue;
        ++taken;
        enter(me, h->lost);
        std::this_thread::yield();
        leave(me);
        h->unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(violations, 0);
  auto after = Lock("contended");  // nothing left behind
  ASSERT_TRUE(after);
  after->unlock();
}

}  // namespace
}  // namespace cavelocks
