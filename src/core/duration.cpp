// Duration: Go's String form and ParseDuration.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "core/time_impl.h"

namespace core {

using namespace time_detail;

namespace {

// --- Duration ---

// Writes the fraction of v with prec digits (trailing zeros dropped, no dot
// when all are zero) in front of `w` in buf; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Stays false until the first nonzero digit from the right, which is how trailing zeros are
  // dropped. With v = 1500 and prec = 3 the digits come as 0, 0, 5: only the 5 is written, then
  // the dot, and v is left at 1, giving "1.5" once FmtInt has run.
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
  // The loop below writes nothing for zero, but a zero part must still show, as in "1m0s".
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
  throw Error("time: invalid duration " + QuoteASCII(orig));
}

// The magnitude of the smallest int64, one more than the largest. Parsing collects an unsigned
// magnitude up to this bound and looks at the sign only at the end.
constexpr uint64_t kTwo63 = uint64_t(1) << 63;

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps x * 10 from wrapping. The largest x let through is 922337203685477580; times ten plus
    // 9 gives ...809, just above 2^63, which the second check catches.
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
    // Further digits are still consumed, so that the unit is found behind them, but x and scale
    // both stay put and their ratio remains right. ".25" gives x = 25 and scale = 100.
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

}  // namespace

// --- Duration ---

std::string Duration::String() const {
  // Filled from the end backwards. The longest result, "-2562047h47m16.854775808s", takes 25
  // characters.
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = uint64_t(ns_);
  const bool neg = ns_ < 0;
  // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart.
  if (neg) u = uint64_t(0) - u;
  // Below one second the unit is chosen so that the whole part is not zero: 1500 ns becomes
  // "1.5µs", not "0.0000015s". Unit letters go in last one first.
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
    // Takes off nine fraction digits and leaves whole seconds in u. For 90s this writes "30s",
    // then u = 1 gives "1m". Hours are the largest unit and are not split further.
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

// Adds up pairs of number and unit, so "1h15m30.5s" is three rounds of the loop. Units may come in
// any order and may repeat; one leading sign applies to the whole sum.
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
    // Can fail only in the first round, since a unit ends just before a digit or a dot.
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
    // Digits are needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) InvalidDuration(orig);
    size_t i = 0;
    // The unit is everything up to the next digit or dot, spaces included, so "1h 30m" fails with
    // the unknown unit "h ".
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) throw Error("time: missing unit in duration " + QuoteASCII(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitValue(u, unit)) {
      throw Error("time: unknown unit " + QuoteASCII(u) + " in duration " + QuoteASCII(orig));
    }
    if (v > kTwo63 / unit) InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns to the whole
      // hour. The cast drops anything below a nanosecond, so "0.5ns" is 0.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kTwo63) InvalidDuration(orig);
    }
    d += v;
    if (d > kTwo63) InvalidDuration(orig);
  }
  // A magnitude of exactly 2^63 is valid here and becomes the smallest int64; without the minus
  // sign it is one too large.
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  if (d > kTwo63 - 1) InvalidDuration(orig);
  return Duration(int64_t(d));
}

}  // namespace core
