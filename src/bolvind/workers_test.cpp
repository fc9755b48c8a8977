#include "bolvind/workers.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/signal.h"
#include "core/wait_group.h"

namespace bolvind {
namespace {

TEST(Workers, IdleThreadIsReusedBusyOnesAreNot) {
  JoinWorkers();
  core::WaitGroup wg;
  wg.Add(1);
  Go([&] { wg.Done(); });
  wg.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(WorkerCount(), 1u);
  // That worker is idle now: the next task reuses it.
  wg.Add(1);
  Go([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(WorkerCount(), 1u);
  // Tasks that block each get a thread of their own.
  core::Signal release;
  std::atomic<int> running{0};
  for (int i = 0; i < 8; ++i) {
    Go([&] {
      ++running;
      release.Wait();
    });
  }
  while (running.load() < 8) std::this_thread::yield();
  EXPECT_GE(WorkerCount(), 8u);
  release.Close();
  JoinWorkers();
  EXPECT_EQ(WorkerCount(), 0u);
}

TEST(Workers, TryInlineTellsWhetherTheTaskRanWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void()> task;
    bool ran;
  } cases[] = {
      {"returns", [] {}, true},
      {"throws", [] { throw std::runtime_error("dropped"); }, true},
      {"would wait", [] { BeforeWaiting(); }, false},
      {"would wait, caught inside",
       [] {
         try {
           BeforeWaiting();
         } catch (const InlineWouldWait&) {
           // Caught inside, as the case says.
         }
       },
       false},
      {"answers after a caught wait",
       [] {
         try {
           BeforeWaiting();
         } catch (const InlineWouldWait&) {
           // Caught inside, as the case says.
         }
         BeforeAnswering();
         ADD_FAILURE() << "answered";
       },
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(TryInline(c.task), c.ran) << c.name;
  // Outside an inline request both are no-ops, even after one that waited.
  EXPECT_NO_THROW(BeforeWaiting());
  EXPECT_NO_THROW(BeforeAnswering());
}

// A method whose inline run ran out of its budget goes to workers for a
// while, so that a large catalogue does not cost every request a wasted try.
TEST(Workers, AMethodThatOverranIsNotTriedInlineForAWhile) {
  EXPECT_TRUE(AnswersAtOnce("Fetch.Caves"));
  EXPECT_FALSE(AnswersAtOnce("Install.Perform"));
  InlineOverran("Fetch.Caves");
  InlineOverran("Install.Perform");  // not an inline method: nothing changes
  EXPECT_FALSE(AnswersAtOnce("Fetch.Caves"));
  EXPECT_TRUE(AnswersAtOnce("Version.Get"));
  EXPECT_FALSE(AnswersAtOnce("Install.Perform"));
  std::this_thread::sleep_for(kInlinePause + std::chrono::milliseconds(100));
  EXPECT_TRUE(AnswersAtOnce("Fetch.Caves"));
}

}  // namespace
}  // namespace bolvind
