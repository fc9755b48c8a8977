/*
 * Tests the strong byte functions by format, length and variety, and the process-wide generator by
 * replaying seeds. The generator is shared by the whole process, so each replay has to seed it
 * immediately before drawing, and no other thread may draw meanwhile. The threaded part therefore
 * comes last and checks no values.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Expects a character that IsLowerHex accepts: 'c' gives 12.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

TEST(RandomTest, UUIDv4Format) {
  std::set<std::string> seen;
  // Every bit that is not fixed by version and variant is seen both set and clear.
  std::vector<int> ones(32, 0), zeros(32, 0);
  for (int n = 0; n < 500; ++n) {
    std::string u = NewUUIDv4();
    ASSERT_EQ(u.size(), 36u) << u;
    std::string digits;
    for (size_t i = 0; i < u.size(); ++i) {
      // Text positions of the dashes, which follow 8, 12, 16 and 20 digits.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(u[i], '-') << u;
      } else {
        ASSERT_TRUE(IsLowerHex(u[i])) << u;
        digits += u[i];
      }
    }
    // Without dashes, digit 12 is the high half of byte 6 and digit 16 the high half of byte 8.
    EXPECT_EQ(digits[12], '4') << u;  // version
    EXPECT_EQ(HexValue(digits[16]) & 0xC, 0x8) << u;  // variant 10xx
    for (int d = 0; d < 32; ++d) {
      // Only the lowest bit of each digit is tallied.
      int v = HexValue(digits[d]);
      (v & 1 ? ones : zeros)[d]++;
    }
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
  for (int d = 0; d < 32; ++d) {
    // Digit 12 is fixed at 4, so its lowest bit is never set. Digit 16 stays in the loop: it is 8,
    // 9, a or b, and that bit still varies.
    if (d == 12) continue;
    EXPECT_GT(ones[d], 0) << d;
    EXPECT_GT(zeros[d], 0) << d;
  }
}

TEST(RandomTest, BytesAndHex) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(100).size(), 100u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  EXPECT_EQ(RandomHex(0), "");
  std::string h = RandomHex(16);
  ASSERT_EQ(h.size(), 32u);
  for (char c : h) EXPECT_TRUE(IsLowerHex(c)) << h;
  EXPECT_NE(RandomHex(16), h);
}

TEST(RandomTest, ProcessGenerator) {
  SeedProcessRandom(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(RandomIntn(1000000));
  SeedProcessRandom(42);
  std::vector<int64_t> again;
  for (int i = 0; i < 8; ++i) again.push_back(RandomIntn(1000000));
  EXPECT_EQ(first, again);
  // A seeding from the clock between draws leaves the sequence of 42; a
  // fixed seed after it starts that sequence again.
  SeedProcessRandom(42);
  // Draws 2 to 9 of the sequence of 42: what the generator would go on to give after a single draw
  // if the clock seeding had not replaced it.
  std::vector<int64_t> continued;
  for (int i = 0; i < 9; ++i) continued.push_back(RandomIntn(1000000));
  continued.erase(continued.begin());
  SeedProcessRandom(42);
  (void)RandomIntn(1000000);
  SeedProcessRandomFromClock();
  std::vector<int64_t> clocked;
  for (int i = 0; i < 8; ++i) clocked.push_back(RandomIntn(1000000));
  EXPECT_NE(clocked, continued);
  SeedProcessRandom(42);
  again.clear();
  for (int i = 0; i < 8; ++i) again.push_back(RandomIntn(1000000));
  EXPECT_EQ(first, again);

  std::set<int64_t> values;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = RandomIntn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    values.insert(v);
  }
  // With 1000 draws over ten values, missing one by chance is practically impossible.
  EXPECT_EQ(values.size(), 10u);
  EXPECT_EQ(RandomIntn(1), 0);

  EXPECT_EQ(RandomDuration(Duration(0)), Duration(0));
  EXPECT_EQ(RandomDuration(Duration(-5)), Duration(0));
  for (int i = 0; i < 100; ++i) {
    Duration d = RandomDuration(kMillisecond * 1000);
    ASSERT_GE(d, Duration(0));
    // The maximum equals kSecond and is itself excluded.
    ASSERT_LT(d, kSecond);
  }

  // Safe to share between threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) (void)RandomIntn(100);
    });
  }
  for (auto& t : threads) t.join();
  // Ends the fixed seed's sequence, so that later draws in this process do not continue it.
  SeedProcessRandom(Time::Now().UnixNano());
}

}  // namespace
}  // namespace core
