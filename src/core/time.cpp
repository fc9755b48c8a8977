#include "core/time.h"

#include <fmt/core.h>
#include <time.h>

#include <cstring>
#include <limits>

#include "core/error.h"

namespace core {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// --- civil calendar (proleptic Gregorian), after H. Hinnant's algorithms ---

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int yday;   // 0..365
  int wday;   // 0 = Sunday
};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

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
  c.wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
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

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return int32_t(tm.tm_gmtoff);
}

// Go's quote() of the time package: ASCII as is (with \" and \\), every
// other byte as \xNN.
std::string Quote(std::string_view s) {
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

// --- Duration ---

// Writes the fraction of v with prec digits (trailing zeros dropped, no dot
// when all are zero) in front of `w` in buf; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

[[noreturn]] void InvalidDuration(std::string_view orig) {
  throw Error("time: invalid duration " + Quote(orig));
}

constexpr uint64_t kTwo63 = uint64_t(1) << 63;

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction; digits past the precision of
// uint64 are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitValue(std::string_view u, uint64_t& unit) {
  struct Row {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Row kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},  // micro sign
      {"\u03bcs", 1000},  // Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const Row& r : kUnits) {
    if (r.name == u) {
      unit = r.nanos;
      return true;
    }
  }
  return false;
}

// --- RFC 3339 ---

constexpr std::string_view kLayout3339 = "2006-01-02T15:04:05Z07:00";

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

struct Parsed {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
};

Time Build(const Parsed& p) {
  int64_t days = DaysFromCivil(p.year, p.month, p.day);
  int64_t sec = days * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  return Time::FromUnix(sec, p.nsec, p.offset);
}

// Nanoseconds from a fraction "." followed by digits (n bytes in all);
// digits past the ninth are dropped.
int32_t FractionNanos(std::string_view frac) {
  int32_t ns = 0;
  size_t digits = 0;
  for (size_t i = 1; i < frac.size() && digits < 9; ++i, ++digits) ns = ns * 10 + (frac[i] - '0');
  for (; digits < 9; ++digits) ns *= 10;
  return ns;
}

// The strict RFC 3339 form: "YYYY-MM-DDTHH:MM:SS[.fff...](Z|±hh:mm)".
std::optional<Parsed> ParseStrict(std::string_view s) {
  bool ok = true;
  auto num = [&](std::string_view d, int min, int max) -> int {
    int x = 0;
    for (char c : d) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  if (s.size() < 19) return std::nullopt;
  Parsed p;
  p.year = num(s.substr(0, 4), 0, 9999);
  p.month = num(s.substr(5, 2), 1, 12);
  p.day = num(s.substr(8, 2), 1, DaysIn(p.month, p.year));
  p.hour = num(s.substr(11, 2), 0, 23);
  p.minute = num(s.substr(14, 2), 0, 59);
  p.second = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  s.remove_prefix(19);
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s, 1)) {
    size_t n = 2;
    while (IsDigit(s, n)) ++n;
    p.nsec = FractionNanos(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (s.size() == 1 && s[0] == 'Z') return p;
  if (s.size() != 6) return std::nullopt;
  int hr = num(s.substr(1, 2), 0, 23);
  int mm = num(s.substr(4, 2), 0, 59);
  if (!ok || (s[0] != '-' && s[0] != '+') || s[3] != ':') return std::nullopt;
  p.offset = (hr * 60 + mm) * 60;
  if (s[0] == '-') p.offset = -p.offset;
  return p;
}

// Explains why `value` is not strict RFC 3339, with the texts Go's
// time.Parse and JSON decoding give: first the general layout parser, then
// the checks that the layout parser cannot make.
std::string Diagnose3339(std::string_view value) {
  const std::string head = "parsing time " + Quote(value);
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return head + " as " + Quote(kLayout3339) + ": cannot parse " + Quote(value_elem) + " as " +
           Quote(layout_elem);
  };
  auto range = [&](std::string_view what) { return head + ": " + std::string(what) + " out of range"; };
  // getnum: one or two digits; `fixed` demands two.
  auto getnum = [](std::string_view& s, bool fixed, int& out) {
    if (!IsDigit(s, 0)) return false;
    if (!IsDigit(s, 1)) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  };

  std::string_view v = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto skip = [&](char c) { return !v.empty() && v[0] == c; };

  // 2006
  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) {
    return cannot(v, "2006");
  }
  year = std::stoi(std::string(v.substr(0, 4)));
  v.remove_prefix(4);
  // -01
  if (!skip('-')) return cannot(v, "-");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    if (!getnum(v, true, month)) return cannot(hold, "01");
    if (month <= 0 || month > 12) return range("month");
  }
  // -02
  if (!skip('-')) return cannot(v, "-");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    if (!getnum(v, true, day)) return cannot(hold, "02");
  }
  // T15
  if (!skip('T')) return cannot(v, "T");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    if (!getnum(v, false, hour)) return cannot(hold, "15");
    if (hour >= 24) return range("hour");
  }
  // :04
  if (!skip(':')) return cannot(v, ":");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    if (!getnum(v, true, minute)) return cannot(hold, "04");
    if (minute >= 60) return range("minute");
  }
  // :05 and an optional fraction
  if (!skip(':')) return cannot(v, ":");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    if (!getnum(v, true, second)) return cannot(hold, "05");
    if (second >= 60) return range("second");
    if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
      size_t n = 2;
      while (IsDigit(v, n)) ++n;
      v.remove_prefix(n);
    }
  }
  // Z07:00
  {
    std::string_view hold = v;
    if (!v.empty() && v[0] == 'Z') {
      v.remove_prefix(1);
    } else {
      if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
      std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
      char sign = v[0];
      v.remove_prefix(6);
      int hr = 0, mi = 0;
      if (!getnum(hh, true, hr) || !getnum(mm, true, mi)) return cannot(hold, "Z07:00");
      if (hr > 24) return range("time zone offset hour");
      if (mi > 60) return range("time zone offset minute");
      if (sign != '+' && sign != '-') return cannot(hold, "Z07:00");
    }
  }
  if (!v.empty()) return head + ": extra text: " + Quote(v);
  if (day < 1 || day > DaysIn(month, year)) return range("day");

  // The layout parser accepted it; name what RFC 3339 forbids.
  const size_t n = value.size();
  if (value[12] == ':') return cannot(value.substr(11, 1), "15");
  if (n >= 2 && value[n - 2] == '.') return cannot(",", ".");
  if (value[n - 1] != 'Z') {
    auto num2 = [](std::string_view d) { return (d[0] - '0') * 10 + (d[1] - '0'); };
    if (num2(value.substr(n - 5, 2)) >= 24) return head + ": timezone hour out of range";
    if (num2(value.substr(n - 2, 2)) >= 60) return head + ": timezone minute out of range";
  }
  return cannot(value, kLayout3339);
}

void AppendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int32_t mins = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", sign, mins / 60, mins % 60);
}

std::string FormatCivil(const Civil& c) {
  std::string year;
  if (c.year < 0) {
    year = fmt::format("-{:04}", -c.year);
  } else {
    year = fmt::format("{:04}", c.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace

// --- Duration ---

std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = uint64_t(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = uint64_t(0) - u;
  if (u < uint64_t(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) InvalidDuration(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) InvalidDuration(orig);
    size_t pl = s.size();
    if (!LeadingInt(s, v)) InvalidDuration(orig);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      LeadingFraction(s, f, scale);
      post = fl != s.size();
    }
    if (!pre && !post) InvalidDuration(orig);
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) throw Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(u, unit)) {
      throw Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kTwo63 / unit) InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kTwo63) InvalidDuration(orig);
    }
    d += v;
    if (d > kTwo63) InvalidDuration(orig);
  }
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  if (d > kTwo63 - 1) InvalidDuration(orig);
  return Duration(int64_t(d));
}

// --- Time ---

Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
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
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(int64_t(diff));
}

bool Time::Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
bool Time::After(const Time& o) const { return sec_ > o.sec_ || (sec_ == o.sec_ && nsec_ > o.nsec_); }
bool Time::Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

std::string Time::Format3339() const {
  std::string out = FormatCivil(CivilFromUnix(sec_ + offset_));
  AppendOffset(out, offset_);
  return out;
}

std::string Time::Format3339Nano() const {
  std::string out = FormatCivil(CivilFromUnix(sec_ + offset_));
  if (nsec_ != 0) {
    std::string frac = fmt::format(".{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  AppendOffset(out, offset_);
  return out;
}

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
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

Time Time::Parse3339(std::string_view text) {
  if (auto p = ParseStrict(text)) return Build(*p);
  throw Error(Diagnose3339(text));
}

std::optional<Time> Time::TryParse3339(std::string_view text) {
  if (auto p = ParseStrict(text)) return Build(*p);
  return std::nullopt;
}

}  // namespace core
