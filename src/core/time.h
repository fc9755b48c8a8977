// Wall-clock times that keep their zone, and Go-style durations.
//
// Time is an instant (nanoseconds since the Unix epoch) plus the UTC offset
// it is shown in. Two Times are Equal when they name the same instant; ==
// also compares the offset (as stored values do).
//
// Thread safety: value types; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// A span of time in nanoseconds (signed 64-bit), as Go's time.Duration.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanos) : ns_(nanos) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr double Seconds() const { return double(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's String(): "1h2m3.5s", "1.5s", "500ms", "1.234567ms", "2µs", "999ns",
  // "0s"; negative durations get a leading "-".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * 1000000000LL};
inline constexpr Duration kHour{3600 * 1000000000LL};

// Parses Go's duration syntax ("1h30m", "1.5s", "300ms", "-2m"). Throws
// core::Error "time: invalid duration \"...\"" on bad input.
Duration ParseDuration(std::string_view text);

class Time {
 public:
  // The zero Time (Go's zero: year 1, UTC). IsZero() is true.
  Time() = default;

  // From nanoseconds since the Unix epoch, shown at `offset_seconds` east of UTC.
  static Time FromUnixNano(int64_t unix_nanos, int32_t offset_seconds = 0);
  static Time FromUnix(int64_t unix_seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The current time in UTC; NowLocal in the process's local zone.
  static Time Now();
  static Time NowLocal();

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  // Nanoseconds since the epoch; meaningful only between the years 1678 and
  // 2262 (outside, the value wraps, as Go's does).
  int64_t UnixNano() const;
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int32_t Offset() const { return offset_; }

  Time UTC() const;
  Time Local() const;   // in the process's local zone (TZ)
  Time In(int32_t offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const;
  bool Equal(const Time& other) const;  // same instant, zone ignored

  // RFC 3339 with as many fraction digits as needed (up to nine, none when
  // whole), "Z" for offset 0: Go's time.RFC3339Nano.
  std::string Format3339Nano() const;
  // RFC 3339 without fraction: Go's time.RFC3339.
  std::string Format3339() const;
  // strftime-like formatting of the broken-down local fields of this Time
  // (in its own offset), plus "%f" for six fraction digits (microseconds,
  // cut); "%Y" always has at least four digits, "%z" is the offset and
  // "%Z" is "UTC" or the offset as "+hhmm".
  std::string Strftime(std::string_view format) const;

  // Parses RFC 3339 with an optional fraction of one or more digits (those
  // past the ninth are dropped) and a zone of "Z" or "±hh:mm"; two-digit
  // hours and in-range zones only, as Go's JSON decoding. Throws core::Error
  // "parsing time \"...\" as \"2006-01-02T15:04:05Z07:00\": ..." on bad input.
  static Time Parse3339(std::string_view text);
  static std::optional<Time> TryParse3339(std::string_view text);

  bool operator==(const Time& o) const = default;

 private:
  // 0001-01-01T00:00:00Z in Unix seconds: Go's zero Time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800LL;

  int64_t sec_ = kZeroUnixSeconds;  // seconds since the Unix epoch
  int32_t nsec_ = 0;                // 0..999999999
  int32_t offset_ = 0;              // seconds east of UTC
};

}  // namespace core
