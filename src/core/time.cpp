/*
 * Keeps an instant as seconds plus 0..999999999 nanoseconds, and breaks it down into calendar
 * fields and text. FromUnix and Add carry or borrow between the two fields to hold the nanoseconds
 * in range, which Before, After and UnixMilli rely on. The offset takes no part in arithmetic or
 * ordering; Strftime adds it to the seconds before CivilFromUnix splits them. Signed seconds and
 * days are divided with FloorDiv, so that times before 1970 work like later ones.
 */
#include "core/time.h"

#include <fmt/core.h>
#include <time.h>

#include <limits>

#include "core/time_impl.h"

namespace core {

namespace time_detail {

// C++ division cuts toward zero, which would put the second before the epoch in day 0.
// FloorDiv(-1, 86400) must be -1, so one is taken off when a remainder is left and the signs
// differ.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

static bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Years are counted from March, which puts the leap day at the end: January and February are
// months 10 and 11 of the year before. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy
// 306 and doe 135080; 584388 + 135080 - 719468 is day 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromUnix(int64_t unix_seconds) {
  int64_t days = FloorDiv(unix_seconds, kSecondsPerDay);
  int64_t rem = unix_seconds - days * kSecondsPerDay;
  Civil c{};
  c.hour = int(rem / 3600);
  c.minute = int(rem / 60 % 60);
  c.second = int(rem % 60);
  // The 11 is Thursday's 4 plus 7, which keeps the sum positive for negative days: day -1 gives 10
  // % 7 = 3, a Wednesday.
  c.wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days already passed, so that the last day of an era, 146096,
  // gives 145999 / 365 = 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = int(doy - (153 * mp + 2) / 5 + 1);
  c.month = int(mp < 10 ? mp + 3 : mp - 9);
  c.year = y + (c.month <= 2);
  c.yday = int(DaysFromCivil(c.year, c.month, c.day) - DaysFromCivil(c.year, 1, 1));
  return c;
}

std::string QuoteASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace time_detail

using namespace time_detail;

namespace {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return int32_t(tm.tm_gmtoff);
}

}  // namespace

// --- Time ---

Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
  // Nanoseconds of either sign and beyond one second are accepted: -1 gives a carry of -1 and
  // leaves 999999999.
  int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  t.sec_ = unix_seconds + carry;
  t.nsec_ = int32_t(nanos - carry * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNano(int64_t unix_nanos, int32_t offset_seconds) {
  return FromUnix(0, unix_nanos, offset_seconds);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::NowLocal() { return Now().Local(); }

int64_t Time::UnixNano() const {
  // Out of range (the zero Time, say) it wraps as Go's does, without UB.
  return int64_t(uint64_t(sec_) * uint64_t(kNanosPerSecond) + uint64_t(nsec_));
}
int64_t Time::Unix() const { return sec_; }
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

Time Time::UTC() const { return In(0); }

Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.Nanoseconds();
  Time t = *this;
  t.sec_ += ns / kNanosPerSecond;
  // The sum lies strictly between -1 and 2 seconds, so a single carry or borrow is enough.
  int64_t nsec = int64_t(nsec_) + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++t.sec_;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --t.sec_;
    nsec += kNanosPerSecond;
  }
  t.nsec_ = int32_t(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // Saturates at the ends of Duration's range, as Go does.
  __int128 diff = (__int128(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  // The 128-bit difference must be compared before it is narrowed, since seconds times a billion
  // can leave 64 bits.
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(int64_t(diff));
}

bool Time::Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
bool Time::After(const Time& o) const { return sec_ > o.sec_ || (sec_ == o.sec_ && nsec_ > o.nsec_); }
bool Time::Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

std::string Time::Strftime(std::string_view format) const {
  const Civil c = CivilFromUnix(sec_ + offset_);
  struct tm tm {};
  tm.tm_year = int(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.wday;
  tm.tm_yday = c.yday;
  tm.tm_isdst = 0;
  tm.tm_gmtoff = offset_;
  std::string zone;
  if (offset_ == 0) {
    zone = "UTC";
  } else {
    int32_t mins = (offset_ < 0 ? -offset_ : offset_) / 60;
    zone = fmt::format("{}{:02}{:02}", offset_ < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  // The struct only borrows these bytes, so zone has to live until strftime is done.
  tm.tm_zone = zone.c_str();

  // %f and %Y are ours; everything else goes to strftime. A trailing blank keeps an
  // empty result apart from a too-small buffer.
  std::string fmt_text;
  fmt_text.reserve(format.size() + 8);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'f') {
        fmt_text += fmt::format("{:06}", nsec_ / 1000);
        ++i;
        continue;
      }
      if (format[i + 1] == 'Y') {  // strftime does not pad years below 1000
        fmt_text += c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
        ++i;
        continue;
      }
      // A '%' is copied together with the character after it, so "%%f" stays a literal percent
      // sign and an f instead of becoming fraction digits.
      fmt_text += format[i];
      fmt_text += format[++i];
      continue;
    }
    fmt_text += format[i];
  }
  fmt_text += ' ';
  std::string out(fmt_text.size() * 4 + 64, '\0');
  for (;;) {
    size_t n = strftime(out.data(), out.size(), fmt_text.c_str(), &tm);
    // The count includes the added blank, which is cut off here; 0 therefore means that the buffer
    // was too small, and it is doubled.
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace core
