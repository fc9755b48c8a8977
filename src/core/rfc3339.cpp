// RFC 3339: the strict parser with Go's diagnostics, and the formatters.
#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "core/time_impl.h"

namespace core {

using namespace time_detail;

namespace {

// --- RFC 3339 ---

constexpr std::string_view kLayout3339 = "2006-01-02T15:04:05Z07:00";

// An index past the end answers false, so the digit loops below stop at the end of the text
// without a bounds check of their own.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The date and clock fields as written in the text, that is, local to `offset`, which is in
// seconds and positive east of UTC.
struct Parsed {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
};

Time Build(const Parsed& p) {
  int64_t days = DaysFromCivil(p.year, p.month, p.day);
  // Subtracting the offset turns the local reading into UTC: 1970-01-01T01:00:00+01:00 gives 0 +
  // 3600 - 3600 = 0. The offset still goes to FromUnix, so the time can be printed as it was
  // written.
  int64_t sec = days * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  return Time::FromUnix(sec, p.nsec, p.offset);
}

// Nanoseconds from a fraction "." followed by digits (n bytes in all);
// digits past the ninth are dropped.
int32_t FractionNanos(std::string_view frac) {
  int32_t ns = 0;
  size_t digits = 0;
  // Starts at 1 to step over the point. For ".25" this loop leaves ns = 25 after two digits, and
  // the next one multiplies by ten seven times, giving 250000000. Stopping at nine digits keeps
  // the result within int32_t.
  for (size_t i = 1; i < frac.size() && digits < 9; ++i, ++digits) ns = ns * 10 + (frac[i] - '0');
  for (; digits < 9; ++digits) ns *= 10;
  return ns;
}

// The strict RFC 3339 form: "YYYY-MM-DDTHH:MM:SS[.fff...](Z|±hh:mm)".
std::optional<Parsed> ParseStrict(std::string_view s) {
  bool ok = true;
  // A failure is only noted in `ok`, which is never set back to true, and `min` is returned so
  // that the calls that follow still work with a legal number.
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
  // 19 is the length of "YYYY-MM-DDTHH:MM:SS"; the fixed positions read below rely on it.
  if (s.size() < 19) return std::nullopt;
  Parsed p;
  p.year = num(s.substr(0, 4), 0, 9999);
  p.month = num(s.substr(5, 2), 1, 12);
  // The month must be read first. A bad month has become 1 by now, so DaysIn gets a value from 1
  // to 12. For 2023-02-29 the limit is 28 and the day is refused.
  p.day = num(s.substr(8, 2), 1, DaysIn(p.month, p.year));
  p.hour = num(s.substr(11, 2), 0, 23);
  p.minute = num(s.substr(14, 2), 0, 59);
  p.second = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  s.remove_prefix(19);
  // A point with no digit after it is not consumed; the zone checks below then refuse the text.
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
  // "-05:30" gives (5 * 60 + 30) * 60 = 19800, negated on the next line to -19800.
  p.offset = (hr * 60 + mm) * 60;
  if (s[0] == '-') p.offset = -p.offset;
  return p;
}

// Explains why `value` is not strict RFC 3339, with the texts Go's
// time.Parse and JSON decoding give: first the general layout parser, then
// the checks that the layout parser cannot make.
std::string Diagnose3339(std::string_view value) {
  // Each step below takes its element off the front of `v`, so a message quotes the input from the
  // element that failed onwards.
  const std::string head = "parsing time " + QuoteASCII(value);
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return head + " as " + QuoteASCII(kLayout3339) + ": cannot parse " + QuoteASCII(value_elem) + " as " +
           QuoteASCII(layout_elem);
  };
  auto range = [&](std::string_view what) { return head + ": " + std::string(what) + " out of range"; };
  // getnum: one or two digits; `fixed` demands two.
  auto getnum = [](std::string_view& s, bool fixed, int& out) {
    // Neither `s` nor `out` changes when this returns false.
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
  // Only looks at the next character; the caller removes it.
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
    // The day's range is not checked here but after the zone and extra text, so
    // 2023-02-30T25:00:00Z is reported for its hour, not its day.
    if (!getnum(v, true, day)) return cannot(hold, "02");
  }
  // T15
  if (!skip('T')) return cannot(v, "T");
  v.remove_prefix(1);
  {
    std::string_view hold = v;
    // A one-digit hour passes at this stage, as in Go's layout parser; the checks at the end name
    // it.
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
    // A comma is taken here as well as a point, which is wider than ParseStrict.
    if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
      size_t n = 2;
      while (IsDigit(v, n)) ++n;
      v.remove_prefix(n);
    }
  }
  // Z07:00
  {
    // Kept because `v` moves past the offset before its digits are checked, while the message must
    // quote the offset too.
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
      // These limits let 24 hours and 60 minutes through; the stricter checks at the end refuse
      // them with a different text.
      if (hr > 24) return range("time zone offset hour");
      if (mi > 60) return range("time zone offset minute");
      if (sign != '+' && sign != '-') return cannot(hold, "Z07:00");
    }
  }
  if (!v.empty()) return head + ": extra text: " + QuoteASCII(v);
  if (day < 1 || day > DaysIn(month, year)) return range("day");

  // The layout parser accepted it; name what RFC 3339 forbids.
  const size_t n = value.size();
  // "2023-01-02T3:04:05Z" has its colon at index 12, one place early, and the message quotes the
  // "3" at index 11. The index is valid because the layout parser has accepted the whole text.
  if (value[12] == ':') return cannot(value.substr(11, 1), "15");
  if (n >= 2 && value[n - 2] == '.') return cannot(",", ".");
  // Without a final Z the text ends in a six-byte offset such as "+24:00", so its hour starts at n
  // - 5 and its minute at n - 2.
  if (value[n - 1] != 'Z') {
    auto num2 = [](std::string_view d) { return (d[0] - '0') * 10 + (d[1] - '0'); };
    if (num2(value.substr(n - 5, 2)) >= 24) return head + ": timezone hour out of range";
    if (num2(value.substr(n - 2, 2)) >= 60) return head + ": timezone minute out of range";
  }
  return cannot(value, kLayout3339);
}

void AppendOffset(std::string& out, int32_t offset) {
  // A parsed "+00:00" or "-00:00" is therefore written back as Z.
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that the division and remainder work on a positive number:
  // -19800 gives 330 minutes, written "-05:30". Seconds beyond a whole minute are dropped.
  int32_t mins = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", sign, mins / 60, mins % 60);
}

std::string FormatCivil(const Civil& c) {
  std::string year;
  if (c.year < 0) {
    // The sign stays outside the padding, so year -44 gives "-0044"; padding the negative number
    // itself would count the sign and give "-044".
    year = fmt::format("-{:04}", -c.year);
  } else {
    year = fmt::format("{:04}", c.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace

std::string Time::Format3339() const {
  // Adding the offset before the split gives the local clock reading that the printed offset
  // belongs to. Any fraction of a second is left out, not rounded.
  std::string out = FormatCivil(CivilFromUnix(sec_ + offset_));
  AppendOffset(out, offset_);
  return out;
}

std::string Time::Format3339Nano() const {
  std::string out = FormatCivil(CivilFromUnix(sec_ + offset_));
  // The loop below relies on this test: a nonzero nsec_ has a nonzero digit at which trimming
  // stops, so 250000000 becomes ".25" and a bare point is never written.
  if (nsec_ != 0) {
    std::string frac = fmt::format(".{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  AppendOffset(out, offset_);
  return out;
}

Time Time::Parse3339(std::string_view text) {
  // ParseStrict alone decides what is accepted; the diagnosis runs only after a refusal, to word
  // the error.
  if (auto p = ParseStrict(text)) return Build(*p);
  throw Error(Diagnose3339(text));
}

std::optional<Time> Time::TryParse3339(std::string_view text) {
  if (auto p = ParseStrict(text)) return Build(*p);
  // Skips the diagnosis, so a refusal costs no message text.
  return std::nullopt;
}

}  // namespace core
