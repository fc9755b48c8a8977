/*
 * Tests the processor count against the affinity mask, the split for full and gapless coverage,
 * and the choice of which failure the caller sees. Expectations avoid depending on how many
 * processors the machine has.
 */
#include "core/ranges.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/error.h"

namespace core {
namespace {

// A process pinned to fewer processors than the machine has counts only
// those (a container's CPU set, taskset).
TEST(UsableCPUs, CountsOnlyTheProcessorsThisThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCPUs(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  // Affinity is set per thread, so pinning a short-lived one leaves the test's own thread as it
  // was.
  std::thread([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCPUs(), 1);
  }).join();
}

TEST(RunInRanges, EveryItemOnceInConsecutiveRanges) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    for (size_t ranges : {size_t{1}, size_t{3}, size_t{4}}) {
      std::vector<std::atomic<int>> seen(n);
      // The -1 marks a range that never ran; it would fail the boundary checks below.
      std::vector<size_t> begins(ranges, size_t(-1)), ends(ranges, size_t(-1));
      RunInRanges(n, ranges, [&](size_t k, size_t begin, size_t end) {
        begins[k] = begin;
        ends[k] = end;
        for (size_t i = begin; i < end; i++) seen[i]++;
      });
      for (size_t i = 0; i < n; i++) EXPECT_EQ(seen[i], 1) << n << "/" << ranges << " item " << i;
      EXPECT_EQ(begins[0], 0u);
      EXPECT_EQ(ends[ranges - 1], n);
      for (size_t k = 1; k < ranges; k++) EXPECT_EQ(begins[k], ends[k - 1]);
    }
  }
}

TEST(RunInRanges, TheLowestFailingRangeIsReported) {
  try {
    RunInRanges(100, 4, [](size_t k, size_t, size_t) {
      // Ranges 1, 2 and 3 all fail, in no fixed order in time, yet range 1 must be reported.
      if (k >= 1) throw Errorf("range {}", k);
    });
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "range 1");
  }
}

TEST(RangeCount, Bounds) {
  EXPECT_EQ(RangeCount(0, 512, 4), 1u);
  EXPECT_EQ(RangeCount(511, 512, 4), 1u);
  // 100000 / 512 is 195, so the cap of 4 or the processor count decides; only the bounds can be
  // checked.
  EXPECT_LE(RangeCount(100000, 512, 4), 4u);
  EXPECT_GE(RangeCount(100000, 512, 4), 1u);
}

}  // namespace
}  // namespace core
