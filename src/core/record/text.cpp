/*
 * Converts bytes, floating-point numbers, times and UTF-8 to and from the text forms that JSON
 * needs. Both float formatters take shortest digits from ShortestDigits and place the decimal
 * point with LayoutFixed, except that very small or large JSON numbers keep an exponent. The
 * formatters write into a buffer owned by the caller, add no terminator and return the length. The
 * functions share no mutable state.
 */
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/record/text_impl.h"

namespace core::record::detail {

namespace {

// The position of a character is its 6-bit value. The decoder builds its reverse table from this
// string, so the two cannot drift apart.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shortest round-trip digits of f and the decimal exponent of the first one.
struct Digits {
  bool negative = false;
  char d[32];
  size_t n = 0;
  int e10 = 0;  // the value is 0.d * 10^(e10+1), i.e. d[0] sits at 10^e10
};

// Splits the scientific form into digits and exponent: 1234.5 prints as 1.2345e+03, which gives
// the digits 12345, n = 5 and e10 = 3. With bits at 32 the value is narrowed first, or 0.1f would
// show the extra digits of its double form.
Digits ShortestDigits(double f, int bits) {
  char sci[64];
  std::to_chars_result r = bits == 32
                               ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(f), std::chars_format::scientific)
                               : std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  *r.ptr = '\0';
  Digits out;
  const char* p = sci;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  while (*p != 'e') {
    if (*p != '.') out.d[out.n++] = *p;
    ++p;
  }
  // atoi needs the terminator written above, since to_chars adds none. It accepts the sign in
  // "+03".
  out.e10 = std::atoi(p + 1);
  return out;
}

// Places the point by the exponent. Digits 125 with e10 = -3 give 0.00125, digits 12345 with e10 =
// 3 give 1234.5, and digit 1 with e10 = 5 is padded to 100000.
size_t LayoutFixed(const Digits& g, char* buf) {
  size_t pos = 0;
  if (g.negative) buf[pos++] = '-';
  if (g.e10 < 0) {
    buf[pos++] = '0';
    buf[pos++] = '.';
    for (int k = 0; k < -g.e10 - 1; ++k) buf[pos++] = '0';
    for (size_t k = 0; k < g.n; ++k) buf[pos++] = g.d[k];
    return pos;
  }
  size_t int_digits = static_cast<size_t>(g.e10) + 1;
  for (size_t k = 0; k < int_digits; ++k) buf[pos++] = k < g.n ? g.d[k] : '0';
  if (g.n > int_digits) {
    buf[pos++] = '.';
    for (size_t k = int_digits; k < g.n; ++k) buf[pos++] = g.d[k];
  }
  return pos;
}

}  // namespace

void Base64Encode(std::span<const std::byte> bytes, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  // Three bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
  for (; i + 3 <= n; i += 3) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    *out++ = kB64[v >> 18];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = kB64[(v >> 6) & 63];
    *out++ = kB64[v & 63];
  }
  if (n - i == 1) {
    // The byte goes to the top of the 24 bits so that the unused low bits are zero: "M" becomes
    // "TQ==".
    unsigned v = s[i] << 16;
    *out++ = kB64[v >> 18];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8);
    *out++ = kB64[v >> 18];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = kB64[(v >> 6) & 63];
    *out++ = '=';
  }
}

std::optional<std::vector<std::byte>> Base64Decode(std::string_view text) {
  // Built once, on the first call. -1 marks bytes outside the alphabet, and the unsigned index
  // keeps bytes above 127 from going negative.
  static const auto kRev = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Checked after line breaks are removed, so wrapped text passes. Empty text gives an empty
  // result, not nullopt.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // Refuses data after padding, as in "TQ=A".
      if (pad > 0) return std::nullopt;
      v[k] = kRev[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // Padding counts as zero bits, so leftovers show up in the low bytes. "TQ==" gives 0x4D0000
    // and passes, while "TR==" gives 0x4D1000 and is refused below.
    unsigned x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::byte>(x >> 16));
    if (pad < 2) out.push_back(static_cast<std::byte>((x >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::byte>(x & 0xFF));
    // Go refuses non-zero bits in the padding's place.
    if ((pad == 1 && (x & 0xFF) != 0) || (pad == 2 && (x & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

size_t FormatJSONFloat(char* buf, double f, int bits) {
  assert(std::isfinite(f));
  double a = std::fabs(f);
  bool exp = false;
  // Zero is below 1e-6 but must print as "0", so it skips the range test.
  if (a != 0) {
    if (bits == 64) {
      exp = a < 1e-6 || a >= 1e21;
    } else {
      // The limits are compared as floats, because 1e-6f widened to double lies just under 1e-6
      // and would wrongly get an exponent.
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    }
  }
  if (!exp) return LayoutFixed(ShortestDigits(f, bits), buf);
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + 64, static_cast<float>(f), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + 64, f, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so "1e-07" is cut to "1e-7". Positive exponents
  // start at 21 here and need no trimming.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  return n;
}

size_t FormatFixedFloat(char* buf, double f) {
  assert(std::isfinite(f));
  // The smallest double, 5e-324, needs 326 characters in this form, which is why the caller's
  // buffer is so large.
  return LayoutFixed(ShortestDigits(f, 64), buf);
}

size_t FormatTime(char* buf, int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  int64_t local = unix_seconds + offset_seconds;
  // Rounds down, where plain division would round toward zero. Second -1 falls on day -1 with
  // 86399 seconds, which is 23:59:59 of the day before.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Years start in March here, so that a leap day comes last
  // and does not shift the other months.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. Day 0 gives y = 1969 and m = 1,
  // corrected to 1970.
  if (m <= 2) ++y;
  // Tested after the offset is applied and before anything is written, so buf is untouched when 0
  // is returned.
  if (y < 0 || y > 9999) return 0;
  auto two = [](char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, y / 100);
  two(buf + 2, y % 100);
  buf[4] = '-';
  two(buf + 5, m);
  buf[7] = '-';
  two(buf + 8, d);
  buf[10] = 'T';
  two(buf + 11, secs / 3600);
  buf[13] = ':';
  two(buf + 14, secs / 60 % 60);
  buf[16] = ':';
  two(buf + 17, secs % 60);
  size_t n = 19;
  if (nanos != 0) {
    char frac[9];
    int64_t v = nanos;
    // Filling from the right keeps leading zeros: 5000 becomes 000005000, then ".000005" once
    // trailing zeros are dropped.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    buf[n++] = '.';
    std::memcpy(buf + n, frac, static_cast<size_t>(len));
    n += static_cast<size_t>(len);
  }
  if (offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    int32_t off = offset_seconds;
    buf[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds within the offset are dropped: -5400 gives "-01:30".
    off /= 60;
    two(buf + n, off / 60);
    buf[n + 2] = ':';
    two(buf + n + 3, off % 60);
    n += 5;
  }
  return n;
}

// Reads s[0] at once, so n must be at least 1.
size_t ValidUtf8(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // The lead bytes C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    // The narrower range after E0 shuts out overlong forms, and the one after ED shuts out
    // surrogates.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && cont(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    // F0 again excludes overlong forms, and F4 excludes values above U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

void SanitizeUtf8(std::string* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s->data());
  size_t n = s->size();
  size_t i = 0;
  // Looks for the first invalid byte, so a string that is already valid is neither copied nor
  // changed.
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidUtf8(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return;
  std::string out(s->data(), i);
  while (i < n) {
    size_t len = p[i] < 0x80 ? 1 : ValidUtf8(p + i, n - i);
    // Moves on by one byte only, so a sequence cut short after two bytes yields two replacement
    // characters, and a valid character right after it is kept.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s->data() + i, len);
      i += len;
    }
  }
  *s = std::move(out);
}

}  // namespace core::record::detail
