/*
 * Turns byte counts, speeds and durations into short display text. A speed passes from FormatBPS
 * to FormatBPSValue, which reduces it to whole bytes, and then to FormatBytes, which picks the
 * unit; durations take a separate path. Nothing is kept between calls.
 */
#include "webrig/progress/format.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace webrig::progress {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;
constexpr int64_t kTiB = kGiB * 1024;

}  // namespace

std::string FormatBytes(int64_t n) {
  if (n <= kKiB) return fmt::format("{} B", n);
  // Division by a power of two is exact, so {:.2f} rounds the true value.
  if (n > kTiB) return fmt::format("{:.2f} TiB", double(n) / double(kTiB));
  if (n > kGiB) return fmt::format("{:.2f} GiB", double(n) / double(kGiB));
  if (n > kMiB) return fmt::format("{:.2f} MiB", double(n) / double(kMiB));
  return fmt::format("{:.2f} KiB", double(n) / double(kKiB));
}

std::string FormatBPSValue(double bytes_per_second) {
  int64_t bps = 0;
  if (std::isnan(bytes_per_second)) {
    bps = 0;
  } else if (bytes_per_second >= 0x1p63) {
    // Converting a double outside the int64_t range is undefined behaviour, so both ends are
    // clamped before the cast is reached.
    bps = std::numeric_limits<int64_t>::max();
  } else if (bytes_per_second <= -0x1p63) {
    bps = std::numeric_limits<int64_t>::min();
  } else {
    bps = int64_t(bytes_per_second);  // truncates toward zero
  }
  return FormatBytes(bps) + " / s";
}

std::string FormatBPS(int64_t bytes, core::Duration d) {
  // Without this check, 1500 bytes over no time would divide to infinity and show the int64 limit
  // as a speed.
  if (d.Nanoseconds() == 0) return FormatBPSValue(0);
  return FormatBPSValue(double(bytes) / d.Seconds());
}

std::string FormatDuration(core::Duration d) {
  constexpr int64_t kDay = 24 * core::kHour.Nanoseconds();
  std::string out;
  int64_t ns = d.Nanoseconds();
  // Negative durations fail this test, so -25 hours keeps its hours and gets no day part.
  if (ns > kDay) {
    out = fmt::format("{}d", ns / kDay);
    ns %= kDay;
  }
  out += core::Duration(ns).String();
  out += ' ';
  return out;
}

}  // namespace webrig::progress
