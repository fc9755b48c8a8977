// The size, speed and duration texts of every printed statistic.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

namespace webrig::progress {

// Up to 1024: "%d B" ("0 B", "1024 B", "-5 B"); above 1 TiB, 1 GiB or
// 1 MiB (strictly): two decimals, correctly rounded, of TiB, GiB or MiB;
// otherwise two decimals of KiB ("1.00 KiB" for 1025, "1024.00 KiB" for
// 1048576).
std::string FormatBytes(int64_t n);

// FormatBytes of `bytes_per_second` truncated toward zero, then " / s".
// A non-finite speed shows as "0 B / s" (NaN) or at the int64 limit.
std::string FormatBPSValue(double bytes_per_second);

// FormatBPSValue of `bytes` over `d`: "2.50 MiB / s" for 10485760 bytes in
// 4 s. A duration of zero has no speed and shows "0 B / s".
std::string FormatBPS(int64_t bytes, core::Duration d);

// Whole days and "d" for durations above 24 hours (strictly), then the
// rest as core::Duration::String, then one blank: "1m30s ", "24h0m0s ",
// "1d1s ", "2d0s ".
std::string FormatDuration(core::Duration d);

}  // namespace webrig::progress
