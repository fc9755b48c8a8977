// Shell-style glob matching of one path element.
//
// The pattern is first compiled into tokens (which also validates it, so
// a malformed pattern matches nothing whatever the name), then matched
// against the name by dynamic programming over (token, byte offset), so
// runs of '*' never cost more than tokens x bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filtering/filtering.h"

namespace filtering {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 sequence at the start of `s`: the code point and its length in
// bytes. An invalid or truncated sequence is kRuneError with length 1 (or
// `valid` false, for the pattern side, where it is an error in a class).
struct Rune {
  char32_t value;
  size_t width;
  bool valid;
};

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1, false};
  }
  if (s.size() < n) return {kRuneError, 1, false};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1, false};
  return {cp, n, true};
}

struct Range {
  char32_t lo;
  char32_t hi;
};

struct Token {
  enum Kind : uint8_t { kByte, kAnyRune, kStar, kClass } kind;
  char byte = 0;               // kByte
  bool negated = false;        // kClass
  std::vector<Range> ranges{};  // kClass
};

// One possibly escaped character of a class; nullopt when malformed: the
// class ends early, a '-' or ']' stands where a character must, a
// backslash ends the pattern, or the bytes are not UTF-8.
std::optional<char32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  Rune r = DecodeRune(p.substr(i));
  if (!r.valid) return std::nullopt;
  i += r.width;
  if (i >= p.size()) return std::nullopt;  // no closing ']' can follow
  return r.value;
}

std::optional<std::vector<Token>> Compile(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::kAnyRune});
      ++i;
    } else if (c == '\\') {
      if (++i >= p.size()) return std::nullopt;
      out.push_back({Token::kByte, p[i]});
      ++i;
    } else if (c == '[') {
      Token t{Token::kClass};
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        std::optional<char32_t> lo = ClassChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (p[i] == '-') {
          ++i;
          std::optional<char32_t> h = ClassChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.push_back({*lo, hi});
      }
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::kByte, c});
      ++i;
    }
  }
  return out;
}

bool InClass(const Token& t, char32_t r) {
  bool found = false;
  for (const Range& range : t.ranges) {
    if (range.lo <= r && r <= range.hi) found = true;
  }
  return found != t.negated;
}

class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view name)
      : tokens_(tokens), name_(name), memo_((tokens.size() + 1) * (name.size() + 1), kUnknown) {}

  bool At(size_t ti, size_t ni) {
    int8_t& m = memo_[ti * (name_.size() + 1) + ni];
    if (m == kUnknown) m = Compute(ti, ni) ? kYes : kNo;
    return m == kYes;
  }

 private:
  static constexpr int8_t kUnknown = -1, kNo = 0, kYes = 1;

  bool Compute(size_t ti, size_t ni) {
    if (ti == tokens_.size()) return ni == name_.size();
    const Token& t = tokens_[ti];
    if (t.kind == Token::kStar) {
      // Match nothing more, or take one byte that is not a separator.
      return At(ti + 1, ni) || (ni < name_.size() && name_[ni] != '/' && At(ti, ni + 1));
    }
    if (ni == name_.size()) return false;
    switch (t.kind) {
      case Token::kByte:
        return name_[ni] == t.byte && At(ti + 1, ni + 1);
      case Token::kAnyRune: {
        if (name_[ni] == '/') return false;
        return At(ti + 1, ni + DecodeRune(name_.substr(ni)).width);
      }
      case Token::kClass: {
        Rune r = DecodeRune(name_.substr(ni));
        return InClass(t, r.value) && At(ti + 1, ni + r.width);
      }
      case Token::kStar:
        break;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  std::string_view name_;
  std::vector<int8_t> memo_;
};

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  // Walks test every name against every pattern: a plain name, and a
  // literal head that does not begin the name, are answered without
  // compiling (either way the tokens could only match byte for byte).
  const size_t meta = pattern.find_first_of("*?[\\");
  if (meta == std::string_view::npos) return pattern == name;
  if (name.substr(0, meta) != pattern.substr(0, meta)) return false;
  std::optional<std::vector<Token>> tokens = Compile(pattern);
  if (!tokens) return false;
  // Recursion depth is bounded by tokens + bytes; names and patterns are
  // path elements, short by nature.
  return Matcher(*tokens, name).At(0, 0);
}

}  // namespace filtering
