#include "core/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace core {
namespace {

// Runs body(i) on `callers` threads at once and joins them. The bodies' fn
// holds until every caller has at least entered its body, plus a grace
// period for them to reach the wait inside Do.
template <class Fn>
void RunConcurrently(int callers, Fn&& body) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < callers; ++i) threads.emplace_back([&body, i] { body(i); });
}

TEST(SingleFlightTest, ConcurrentCallsShareOneRun) {
  SingleFlight<std::string, int> group;
  constexpr int kCallers = 8;
  std::atomic<int> entered{0};
  std::atomic<int> runs{0};
  std::atomic<int> shared{0};
  RunConcurrently(kCallers, [&](int) {
    ++entered;
    auto result = group.Do("game/1", [&] {
      ++runs;
      while (entered.load() < kCallers) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 42;
    });
    EXPECT_EQ(result.value, 42);
    if (result.shared) ++shared;
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared.load(), kCallers);  // the one that ran reports sharing too

  // Finished calls are forgotten: the next one runs again, unshared.
  auto alone = group.Do("game/1", [] { return 7; });
  EXPECT_EQ(alone.value, 7);
  EXPECT_FALSE(alone.shared);
}

TEST(SingleFlightTest, ErrorIsSharedWithEveryWaiter) {
  SingleFlight<std::string, int> group;
  const Error failure = New("fetching game 1: connection refused");
  constexpr int kCallers = 6;
  std::atomic<int> entered{0};
  std::atomic<int> runs{0};
  std::atomic<int> same_error{0};
  RunConcurrently(kCallers, [&](int) {
    ++entered;
    try {
      group.Do("game/1", [&]() -> int {
        ++runs;
        while (entered.load() < kCallers) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw failure;
      });
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      if (e.SameAs(failure)) ++same_error;
    }
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(same_error.load(), kCallers);
}

TEST(SingleFlightTest, OtherExceptionsReachEveryWaiter) {
  SingleFlight<int, std::string> group;
  std::atomic<int> entered{0};
  std::atomic<int> caught{0};
  RunConcurrently(3, [&](int) {
    ++entered;
    try {
      group.Do(1, [&]() -> std::string {
        while (entered.load() < 3) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::runtime_error("bad");
      });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "bad") ++caught;
    }
  });
  EXPECT_EQ(caught.load(), 3);
}

TEST(SingleFlightTest, DifferentKeysRunApart) {
  SingleFlight<int, int> group;
  Signal both_running;
  std::atomic<int> running{0};
  RunConcurrently(2, [&](int i) {
    auto result = group.Do(i, [&] {
      if (++running == 2) both_running.Close();
      EXPECT_TRUE(both_running.WaitFor(kSecond * 30));  // would time out if serialised
      return i * 10;
    });
    EXPECT_EQ(result.value, i * 10);
    EXPECT_FALSE(result.shared);
  });
}

}  // namespace
}  // namespace core
