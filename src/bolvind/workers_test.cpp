#include "bolvind/workers.h"

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace bolvind
