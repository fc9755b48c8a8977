/*
 * Exercises the group with real threads: which failure Wait reports, when the context ends, how
 * the limit holds and how nested tasks are joined. Where order matters, tasks block on a context
 * or a Signal instead of relying on sleeps.
 */
#include "core/error_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace core {
namespace {

TEST(ErrorGroupTest, WaitRethrowsFirstFailureAndEndsContext) {
  auto [parent, cancel_parent] = WithCancel(Background());
  const Error first = New("first failure");
  std::atomic<int> saw_cancel{0};
  ErrorGroup group(parent);
  group.Go([&] { throw first; });
  for (int i = 0; i < 3; ++i) {
    group.Go([&] {
      // Only ends because the first failure ends the group's context.
      group.Ctx().Done().Wait();
      if (Is(*group.Ctx().Err(), ErrCanceled())) ++saw_cancel;
      throw New("later failure");
    });
  }
  try {
    group.Wait();
    ADD_FAILURE() << "Wait returned";
  } catch (const Error& e) {
    // The order is certain: the other tasks throw only after the context ends, and Run stores the
    // first exception before it cancels.
    EXPECT_TRUE(e.SameAs(first)) << e.Message();
  }
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_FALSE(parent.Err());  // the parent is untouched
  cancel_parent();
}

TEST(ErrorGroupTest, SuccessEndsContextAtWait) {
  ErrorGroup group(Background());
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) group.Go([&] { ++done; });
  group.Wait();
  EXPECT_EQ(done.load(), 5);
  EXPECT_TRUE(group.Ctx().Err());

  ErrorGroup plain;
  plain.Go([] {});
  plain.Wait();
  EXPECT_FALSE(plain.Ctx().Err());  // no context of its own
}

TEST(ErrorGroupTest, ParentEndEndsGroupContext) {
  auto [parent, cancel_parent] = WithCancel(Background());
  ErrorGroup group(parent);
  // Returns only once the parent's end has reached the group's context; otherwise Wait below would
  // hang.
  group.Go([&] { group.Ctx().Done().Wait(); });
  cancel_parent();
  group.Wait();
}

TEST(ErrorGroupTest, AnyExceptionCounts) {
  ErrorGroup group;
  group.Go([] { throw std::runtime_error("plain"); });
  EXPECT_THROW(group.Wait(), std::runtime_error);
}

TEST(ErrorGroupTest, LimitBoundsRunningTasks) {
  ErrorGroup group;
  group.SetLimit(2);
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 12; ++i) {
    group.Go([&] {
      int now = ++running;
      int seen = max_running.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++finished;
    });
  }
  group.Wait();
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(max_running.load(), 2);
}

TEST(ErrorGroupTest, TryGoRefusesWhenFull) {
  ErrorGroup group;
  group.SetLimit(1);
  Signal release;
  ASSERT_TRUE(group.TryGo([&] { release.Wait(); }));
  // The first task holds the only slot until release is closed, so the refusal does not depend on
  // timing.
  EXPECT_FALSE(group.TryGo([] {}));
  release.Close();
  group.Wait();
  EXPECT_TRUE(group.TryGo([] {}));
  group.Wait();
}

TEST(ErrorGroupTest, TasksMayStartTasks) {
  ErrorGroup group;
  std::atomic<int> ran{0};
  group.Go([&] {
    ++ran;
    group.Go([&] {
      // The sleep makes the nested task likely to outlive the outer one, so that JoinAll needs
      // another round.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++ran;
    });
  });
  group.Wait();  // waits for the nested task too
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace core
