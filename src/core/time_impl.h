// What the time, duration and RFC 3339 code share: the civil calendar
// (proleptic Gregorian, after H. Hinnant's algorithms) and Go's quoting of
// bad input. Private to src/core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::time_detail {

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int yday;   // 0..365
  int wday;   // 0 = Sunday
};

int64_t FloorDiv(int64_t a, int64_t b);
int DaysIn(int month, int64_t year);
int64_t DaysFromCivil(int64_t y, int m, int d);
Civil CivilFromUnix(int64_t unix_seconds);
// Go's quote() of the time package: ASCII as is (with \" and \\), every
// other byte as \xNN.
std::string QuoteASCII(std::string_view s);

}  // namespace core::time_detail
