/*
 * Checks the size, speed and duration texts against exact strings. Each table pairs inputs with
 * the text wanted, and many rows sit on a limit or one step beyond it, because the unit changes
 * just above the limit. The speed cases also cover division by zero time, truncation and values
 * that do not fit an int64_t.
 */
#include "webrig/progress/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace webrig::progress {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kTiB = int64_t(1) << 40;

TEST(FormatBytesTest, Table) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1024, "1024 B"},
      {1025, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1024.00 KiB"},
      {1048577, "1.00 MiB"},
      {kGiB, "1024.00 MiB"},
      {kGiB + 1, "1.00 GiB"},
      {3 * kGiB + kGiB / 2, "3.50 GiB"},
      {kTiB, "1024.00 GiB"},
      {kTiB + 1, "1.00 TiB"},
      {-5, "-5 B"},
      {-5000, "-5000 B"},
      // Rounding is of the exact value: 1.005 KiB is 1029.12 bytes, and
      // 1029 / 1024 = 1.0048828125 rounds down; 1034 / 1024 = 1.009765625 up.
      {1029, "1.00 KiB"},
      {1034, "1.01 KiB"},
      // 1.125 is exact in binary: the tie rounds to even.
      {1152, "1.12 KiB"},
      {1160, "1.13 KiB"},
      {(int64_t(1) << 20) - 1, "1024.00 KiB"},
      {std::numeric_limits<int64_t>::max(), "8388608.00 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(FormatBPSTest, Table) {
  using core::Duration;
  // 10485760 / 4 is 2621440 bytes per second, which is exactly 2.5 * 1048576.
  EXPECT_EQ(FormatBPS(10485760, core::kSecond * 4), "2.50 MiB / s");
  EXPECT_EQ(FormatBPS(1500, core::kSecond * 2), "750 B / s");
  // Truncated toward zero before formatting: 1999 / 2 s is 999.5 B/s.
  EXPECT_EQ(FormatBPS(1999, core::kSecond * 2), "999 B / s");
  // 3000 bytes in half a second is 6000 per second, and 6000 / 1024 = 5.859375 rounds to 5.86.
  EXPECT_EQ(FormatBPS(3000, core::kMillisecond * 500), "5.86 KiB / s");
  // No speed for no time: never "inf" or "nan".
  EXPECT_EQ(FormatBPS(1500, Duration(0)), "0 B / s");
  EXPECT_EQ(FormatBPS(0, Duration(0)), "0 B / s");
  EXPECT_EQ(FormatBPSValue(2621440.9), "2.50 MiB / s");
  // Truncation gives -1 here, where rounding down would give -2.
  EXPECT_EQ(FormatBPSValue(-1.9), "-1 B / s");
  EXPECT_EQ(FormatBPSValue(std::nan("")), "0 B / s");
  // Infinity is clamped to 2^63 - 1, which becomes 2^63 as a double; divided by 2^40 that leaves
  // 2^23 = 8388608.
  EXPECT_EQ(FormatBPSValue(INFINITY), "8388608.00 TiB / s");
}

TEST(FormatDurationTest, Table) {
  using core::kHour;
  using core::kMillisecond;
  using core::kSecond;
  struct Case {
    core::Duration d;
    const char* want;
  };
  // Exactly 24 hours stays in hours, while a single nanosecond more brings in the day part and
  // leaves "1ns" as the rest.
  const Case cases[] = {
      {core::Duration(0), "0s "},
      {kMillisecond * 500, "500ms "},
      {kMillisecond * 1500, "1.5s "},
      {kSecond * 90, "1m30s "},
      {kHour, "1h0m0s "},
      {kHour * 24, "24h0m0s "},
      {kHour * 24 + kSecond, "1d1s "},
      {kHour * 25, "1d1h0m0s "},
      {kHour * 48, "2d0s "},
      {kHour * 24 + core::Duration(1), "1d1ns "},
      {core::Duration(1234567), "1.234567ms "},
      {core::Duration(999), "999ns "},
      {core::Duration(1500), "1.5\u00b5s "},
      {kSecond * 3723 + kMillisecond * 500, "1h2m3.5s "},
      {core::Duration(-1500000000), "-1.5s "},
      {kHour * -25, "-25h0m0s "},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.Nanoseconds();
}

}  // namespace
}  // namespace webrig::progress
