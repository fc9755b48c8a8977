/*
 * Builds small trees of contexts, ends them through a cancel call or the passing of time, and then
 * checks the reason, the done signal and the callback counts. Tests of exact deadlines put a
 * FakeClock at the root with WithClock, so that time moves only through Advance; others use the
 * system clock with short delays and long upper limits on waiting. Two counters show what is left
 * behind: PendingTimers of the fake clock and TrackedChildren of a context. Where threads take
 * part, a join, a signal or WaitForTimers orders the steps that the checks depend on.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace core {
namespace {

// A fixed start for the fake clocks, so that deadlines can be computed from it and compared
// exactly.
const Time kStart = Time::FromUnix(1700000000);

// Gives false for a context that is still running, so a missing error fails the expectation
// instead of dereferencing an empty optional.
bool IsErr(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  return err && err->SameAs(want);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done().IsClosed());
  // A false result means that the wait timed out, so the signal stayed open for the whole
  // millisecond.
  EXPECT_FALSE(bg.Done().WaitFor(kMillisecond));
  EXPECT_FALSE(bg.Done().Close());  // nobody can end it
  EXPECT_FALSE(bg.Err());
  // Separately made background contexts share one done signal.
  EXPECT_TRUE(Context().Done() == bg.Done());
}

// The tree is parent -> {child -> valued -> grandchild, sibling}. Cancelling child must end the
// branch below it and leave parent and sibling running; cancelling parent then ends sibling too.
TEST(ContextTest, CancelEndsContextAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  static const ContextKey<int> kKey("k");
  Context valued = WithValue(child, kKey, std::make_shared<const int>(1));
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_FALSE(sibling.Done().Close());  // only a cancel ends a context
  EXPECT_FALSE(sibling.Done().IsClosed());
  EXPECT_TRUE(IsErr(child, ErrCanceled()));
  EXPECT_TRUE(IsErr(valued, ErrCanceled()));  // a value context shares its parent's end
  EXPECT_TRUE(IsErr(grandchild, ErrCanceled()));
  EXPECT_TRUE(grandchild.Done().IsClosed());
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(IsErr(sibling, ErrCanceled()));
  cancel_parent();  // again: no effect
  // The sibling has already ended through its parent, so its own cancel function finds nothing
  // left to do.
  cancel_sibling();
  EXPECT_TRUE(IsErr(parent, ErrCanceled()));
  EXPECT_EQ(fmt::format("{}", *parent.Err()), "context canceled");
  cancel_grandchild();
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(IsErr(child, ErrCanceled()));
  EXPECT_TRUE(child.Done().IsClosed());
  // An ended parent has no later end to pass on, so it does not track the new child.
  EXPECT_EQ(detail::TrackedChildren(parent), 0u);
  cancel_child();
}

TEST(ContextTest, ParentForgetsChildrenThatEndOrAreDropped) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<ContextAndCancel> kept;  // ended children that stay alive
  for (int i = 0; i < 100; ++i) {
    // Each round adds a cancel context and, below it, a timeout context. The second push_back
    // reads kept.back() before it adds its own entry, so the timeout hangs off the context made
    // just before it.
    kept.push_back(WithCancel(parent));
    kept.push_back(WithTimeout(kept.back().ctx, kHour));
    // After two pushes, size() - 2 is the cancel context of this round; ending it takes its
    // timeout child along. The handles stay in `kept`, so the zero below comes from ending the
    // contexts and not from destroying them.
    kept[kept.size() - 2].cancel();  // ends and detaches both
  }
  EXPECT_EQ(detail::TrackedChildren(parent), 0u);
  kept.clear();

  // Dropped without cancel: gone from the parent with its last handle.
  {
    auto [child, cancel] = WithCancel(parent);
    static const ContextKey<int> kKey("k");
    Context valued = WithValue(child, kKey, std::make_shared<const int>(2));
    auto [grandchild, cancel_grandchild] = WithCancel(valued);
    // Parent tracks only its direct child. The value context has no end of its own, so grandchild
    // is registered with child, which therefore also counts 1.
    EXPECT_EQ(detail::TrackedChildren(parent), 1u);
    EXPECT_EQ(detail::TrackedChildren(child), 1u);
  }
  EXPECT_EQ(detail::TrackedChildren(parent), 0u);
  cancel_parent();
}

TEST(ContextTest, CancelReachesWaitersOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    // Each waiter copies the context handle into its closure, while the counter is shared by
    // reference.
    waiters.emplace_back([&, ctx = ctx] {
      ctx.Done().Wait();
      ASSERT_TRUE(IsErr(ctx, ErrCanceled()));
      ++woken;
    });
  }
  // Some waiters may not have reached Wait() yet. They must still wake, because a closed signal
  // stays closed.
  cancel();
  waiters.clear();  // joins
  // ASSERT_TRUE returns from the lambda on failure, so a waiter that saw the wrong reason would be
  // missing from this count.
  EXPECT_EQ(woken.load(), 8);
}

TEST(ContextTest, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Context base = WithClock(Background(), clock);
  EXPECT_EQ(&base.GetClock(), clock.get());
  auto [ctx, cancel] = WithTimeout(base, kSecond * 5);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.Deadline()->Equal(kStart.Add(kSecond * 5)));
  auto [child, cancel_child] = WithCancel(ctx);
  // A child made without a deadline reports the one it inherits.
  EXPECT_TRUE(child.Deadline()->Equal(*ctx.Deadline()));

  clock->Advance(kSecond * 4);
  EXPECT_FALSE(ctx.Err());
  // 4s + 1s lands exactly on the 5s deadline, which shows that a deadline counts as passed at its
  // own instant and not just after it.
  clock->Advance(kSecond);
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
  EXPECT_TRUE(IsErr(child, ErrDeadlineExceeded()));  // children get the parent's reason
  EXPECT_EQ(fmt::format("{}", *ctx.Err()), "context deadline exceeded");
  cancel();  // later cancel keeps the first reason
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
  // The child inherited its deadline without a timer of its own, so the one timer that fired
  // leaves nothing pending.
  EXPECT_EQ(clock->PendingTimers(), 0u);
  cancel_child();
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Context base = WithClock(Background(), clock);
  auto [outer, cancel_outer] = WithTimeout(base, kSecond * 10);
  auto [later, cancel_later] = WithTimeout(outer, kSecond * 20);
  auto [sooner, cancel_sooner] = WithTimeout(outer, kSecond * 2);
  EXPECT_TRUE(later.Deadline()->Equal(*outer.Deadline()));  // a later deadline adds no timer
  EXPECT_TRUE(sooner.Deadline()->Equal(kStart.Add(kSecond * 2)));
  // Outer (10s) and sooner (2s) have a timer each. Later asked for 20s but is bounded by outer's
  // 10s, so it relies on outer to end it.
  EXPECT_EQ(clock->PendingTimers(), 2u);

  clock->Advance(kSecond * 2);
  EXPECT_TRUE(IsErr(sooner, ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.Err());
  EXPECT_FALSE(later.Err());
  // 2s + 8s reaches outer's deadline at 10s, and later ends with it, well before the 20s it asked
  // for.
  clock->Advance(kSecond * 8);
  EXPECT_TRUE(IsErr(later, ErrDeadlineExceeded()));
  cancel_outer();
  cancel_later();
  cancel_sooner();
}

TEST(ContextTest, CancelBeforeDeadlineFreesTheTimer) {
  auto clock = std::make_shared<FakeClock>(kStart);
  auto [ctx, cancel] = WithTimeout(WithClock(Background(), clock), kMinute);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Going far past the one minute deadline must not replace the reason that the cancel call
  // recorded.
  clock->Advance(kHour);
  EXPECT_TRUE(IsErr(ctx, ErrCanceled()));

  // A context dropped before its deadline frees its timer too.
  { auto dropped = WithTimeout(WithClock(Background(), clock), kMinute); }
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(ContextTest, PastDeadlineIsBornEnded) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Context base = WithClock(Background(), clock);
  auto [past, cancel_past] = WithDeadline(base, kStart.Add(kSecond * -1));
  EXPECT_TRUE(IsErr(past, ErrDeadlineExceeded()));
  // A zero timeout puts the deadline at the current time, which already counts as passed. Neither
  // context here ever needs a timer.
  auto [now, cancel_now] = WithTimeout(base, Duration());
  EXPECT_TRUE(IsErr(now, ErrDeadlineExceeded()));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(ContextTest, DeadlineOnRealClock) {
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 20);
  // The 30 seconds only bound a failing run; the wait returns as soon as the 20ms deadline closes
  // the signal.
  EXPECT_TRUE(ctx.Done().WaitFor(kSecond * 30));
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
}

// The chain is a (kUser "ada") -> b (cancel) -> c (kCount 3) -> d (kUser "bob"). A lookup goes
// from the given context towards the root and stops at the first match, so values set further down
// are invisible from above.
TEST(ContextTest, ValuesByTypedKey) {
  static const ContextKey<std::string> kUser("user");
  static const ContextKey<std::string> kOtherWithSameName("user");
  static const ContextKey<int> kCount("count");
  Context bg = Background();
  EXPECT_EQ(bg.Value(kUser), nullptr);

  Context a = WithValue(bg, kUser, std::make_shared<const std::string>("ada"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kCount, std::make_shared<int>(3));  // non-const converts
  Context d = WithValue(c, kUser, std::make_shared<const std::string>("bob"));

  ASSERT_NE(c.Value(kUser), nullptr);
  EXPECT_EQ(*c.Value(kUser), "ada");  // found through a cancel context
  EXPECT_EQ(*d.Value(kUser), "bob");  // the nearest one wins
  EXPECT_EQ(*a.Value(kUser), "ada");  // the parent is unchanged
  EXPECT_EQ(*d.Value(kCount), 3);
  EXPECT_EQ(a.Value(kCount), nullptr);
  EXPECT_EQ(d.Value(kOtherWithSameName), nullptr);  // keys are identities, not names
  cancel();
  EXPECT_EQ(*d.Value(kUser), "bob");  // values outlive the end
}

TEST(ContextTest, AfterFuncRunsOnceOnEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  int stopped_runs = 0;
  AfterFuncHandle handle = AfterFunc(ctx, [&] { ++runs; });
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { ++stopped_runs; });
  // The first Stop takes the callback back before it ran; the second finds nothing registered and
  // returns false.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_FALSE(handle.Stop());  // already ran

  // Registered on an ended context: runs at once, here.
  int late = 0;
  AfterFuncHandle late_handle = AfterFunc(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(late_handle.Stop());

  // On a context that never ends, Stop always takes it back.
  AfterFuncHandle never = AfterFunc(Background(), [] { FAIL(); });
  // No end can come here, so the first Stop reports success although nothing could have run. The
  // handle remembers that it was used, and the second Stop returns false.
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(never.Stop());

  // The handle's destructor unregisters.
  auto [ctx2, cancel2] = WithCancel(Background());
  { AfterFuncHandle scoped = AfterFunc(ctx2, [] { FAIL(); }); }
  cancel2();
}

TEST(ContextTest, AfterFuncFollowsParentAndDeadline) {
  auto clock = std::make_shared<FakeClock>(kStart);
  auto [parent, cancel_parent] = WithCancel(WithClock(Background(), clock));
  auto [child, cancel_child] = WithTimeout(parent, kSecond);
  std::atomic<int> runs{0};
  AfterFuncHandle on_child = AfterFunc(child, [&] { ++runs; });
  clock->Advance(kSecond);  // the deadline runs the callback on this thread
  EXPECT_EQ(runs.load(), 1);
  // The deadline ended only the child. The parent is still running, so this callback waits for
  // cancel_parent() and brings the count from 1 to 2.
  AfterFuncHandle on_parent = AfterFunc(parent, [&] { ++runs; });
  cancel_parent();
  EXPECT_EQ(runs.load(), 2);
  cancel_child();
}

TEST(ContextTest, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal started;
  Signal release;
  std::atomic<bool> finished{false};
  // The callback announces that it has begun and then blocks, which holds it in the running state
  // while the main thread calls Stop.
  AfterFuncHandle handle = AfterFunc(ctx, [&] {
    started.Close();
    release.WaitFor(kSecond * 30);
    finished = true;
  });
  // `cancel` is a structured binding, so the capture gives it a reference of its own. Both threads
  // are declared after the signals and the handle and are therefore joined before those are
  // destroyed.
  std::jthread canceller([&, &cancel = cancel] { cancel(); });
  // Without this wait Stop could come before the callback starts and would return true.
  ASSERT_TRUE(started.WaitFor(kSecond * 30));
  std::jthread releaser([&] {
    // The delay gives the main thread time to enter Stop while the callback is still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Close();
  });
  EXPECT_FALSE(handle.Stop());  // returns only once the callback is done
  EXPECT_TRUE(finished.load());
}

TEST(ContextTest, CallbackMayStopItself) {
  auto [ctx, cancel] = WithCancel(Background());
  AfterFuncHandle handle;
  // Starts as true, so that the false checked at the end can only come from the Stop call inside
  // the callback.
  bool stop_result = true;
  // The callback refers to `handle` itself, so the assignment must be complete before cancel()
  // runs it.
  handle = AfterFunc(ctx, [&] { stop_result = handle.Stop(); });
  cancel();  // would hang if Stop waited for itself
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, RacingCancelAndRegistration) {
  // Every callback either runs exactly once or is stopped before running.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::atomic<int> runs{0};
    std::atomic<int> stopped{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        // Four threads derive children from one parent while a fifth cancels it. A child may thus
        // be made before, during or after the parent's end; if it is born ended, its callback runs
        // inside AfterFunc.
        threads.emplace_back([&, parent = parent] {
          for (int i = 0; i < 20; ++i) {
            auto [child, cancel_child] = WithCancel(parent);
            AfterFuncHandle h = AfterFunc(child, [&] { ++runs; });
            // Cancels for i = 0, 3, ..., 18, which is 7 of the 20 children. The other 13 end with
            // the parent or are stopped while still running.
            if (i % 3 == 0) cancel_child();
            // A true result counts the callback as stopped. On false it has run, and Stop has
            // waited for it, so `runs` is up to date before the child goes away.
            if (h.Stop()) ++stopped;
          }
        });
      }
      threads.emplace_back([&, &cancel_parent = cancel_parent] { cancel_parent(); });
    }
    // 4 threads * 20 children = 80 callbacks, and each adds to exactly one of the two counters.
    // The threads were joined at the end of the inner block, so both totals are final.
    EXPECT_EQ(runs.load() + stopped.load(), 80);
    EXPECT_EQ(detail::TrackedChildren(parent), 0u);
  }
}

TEST(ClockTest, FakeClockRunsTimersInDueOrder) {
  FakeClock clock(kStart);
  std::vector<std::string> fired;
  Timer late = clock.AfterFunc(kSecond * 3, [&] { fired.push_back(fmt::format("3 at {}", clock.Now().Sub(kStart).String())); });
  // Inside a callback the clock shows the due time of that timer, not the target of Advance. The
  // inner timer, made at 1s with a delay of 1s, is thus due at 2s, and it fires although its
  // returned Timer is dropped at once.
  Timer early = clock.AfterFunc(kSecond, [&] {
    fired.push_back(fmt::format("1 at {}", clock.Now().Sub(kStart).String()));
    // Made while running and due within the same advance: runs too.
    clock.AfterFunc(kSecond, [&] { fired.push_back(fmt::format("1+1 at {}", clock.Now().Sub(kStart).String())); });
  });
  Timer stopped = clock.AfterFunc(kSecond * 2, [&] { fired.push_back("stopped"); });
  Timer beyond = clock.AfterFunc(kSecond * 10, [&] { fired.push_back("10"); });
  EXPECT_TRUE(stopped.Stop());
  // Four timers were made and one was stopped: 1s, 3s and 10s remain.
  EXPECT_EQ(clock.PendingTimers(), 3u);

  auto mono_before = clock.MonotonicNow();
  clock.Advance(kSecond * 5);
  // The order follows the due times and not the order of creation, since the 3s timer was made
  // first.
  EXPECT_EQ(fired, (std::vector<std::string>{"1 at 1s", "1+1 at 2s", "3 at 3s"}));
  EXPECT_TRUE(clock.Now().Equal(kStart.Add(kSecond * 5)));
  // Advance moves the monotonic clock by the same amount as the wall clock.
  EXPECT_EQ(Duration(clock.MonotonicNow() - mono_before), kSecond * 5);
  EXPECT_FALSE(early.Stop());  // already fired
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_TRUE(beyond.Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(Timer().Stop());
}

TEST(ClockTest, AfterSignalClosesWhenTimePasses) {
  FakeClock clock(kStart);
  // A zero delay has already passed, so the signal comes back closed without an Advance.
  Signal zero = clock.After(Duration());
  EXPECT_TRUE(zero.IsClosed());
  Signal s = clock.After(kMinute);
  clock.Advance(kSecond * 59);
  EXPECT_FALSE(s.IsClosed());
  clock.Advance(kSecond);
  EXPECT_TRUE(s.IsClosed());
}

TEST(ClockTest, FakeSleepWakesOnAdvanceOrCancel) {
  auto clock = std::make_shared<FakeClock>(kStart);
  auto [ctx, cancel] = WithCancel(WithClock(Background(), clock));

  // -1 means that Sleep has not returned yet; 1 and 0 stand for its true and false results.
  std::atomic<int> result{-1};
  std::jthread sleeper([&, ctx = ctx] { result = ctx.GetClock().Sleep(ctx, kSecond * 30) ? 1 : 0; });
  // Waits until the sleeper has registered its timer. An Advance before that would not count
  // towards the 30s, and the sleep would end later than the test expects.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(kSecond * 29);
  EXPECT_EQ(result.load(), -1);
  clock->Advance(kSecond);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::jthread cancelled([&, ctx = ctx] { result = clock->Sleep(ctx, kHour) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForTimers(1));
  cancel();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock->PendingTimers(), 0u);  // the sleep took its timer back

  // A zero sleep still looks at the context first: false when it has ended, true on the background
  // context.
  EXPECT_FALSE(clock->Sleep(ctx, Duration()));  // ended context: false at once
  EXPECT_TRUE(clock->Sleep(Background(), Duration()));
}

TEST(ClockTest, RealSleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  Clock& clock = ctx.GetClock();
  EXPECT_TRUE(clock.Sleep(ctx, kMillisecond));
  std::jthread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  EXPECT_FALSE(clock.Sleep(ctx, kHour));  // would hang the test if not
}

TEST(ClockTest, RealTimersFire) {
  std::shared_ptr<Clock> clock = SystemClock();
  Signal fired;
  Timer timer = clock->AfterFunc(kMillisecond * 5, [fired] { fired.Close(); });
  // Due well after this test's waits, so that a loaded machine cannot let it
  // fire before Stop; if Stop failed to stop it, it would still fail later.
  Timer stopped = clock->AfterFunc(kSecond, [] { FAIL(); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_TRUE(fired.WaitFor(kSecond * 30));
  // The callback closed `fired` before this point, so the timer has started and can no longer be
  // stopped.
  EXPECT_FALSE(timer.Stop());
  EXPECT_TRUE(clock->After(kMillisecond).WaitFor(kSecond * 30));
  // A later timer added after an earlier-due one still fires in its turn.
  Signal far = clock->After(kHour);
  // `near` is due before `far` although it was added later, so the clock must not simply wait for
  // the timer it was given first.
  Signal near = clock->After(kMillisecond * 2);
  EXPECT_TRUE(near.WaitFor(kSecond * 30));
  EXPECT_FALSE(far.IsClosed());
}

}  // namespace
}  // namespace core
