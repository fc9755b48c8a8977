// JSON text to Value, over Boost.JSON's push parser.
#include <optional>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/json_impl.h"

namespace core::record {

namespace detail {

namespace {

// The stacks of the thread's last finished builder; a builder made while
// another runs on the thread starts with empty ones.
struct SpareStacks {
  bool taken = false;
  std::vector<size_t> open;
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::string text;
  std::string number;
};
thread_local SpareStacks spare;

// Larger stacks go back to the allocator: one huge document must not hold
// its memory for the thread's life.
constexpr size_t kMaxSpare = 256;

}  // namespace

ValueBuilder::ValueBuilder() {
  if (spare.taken) return;
  spare.taken = true;
  spare_of_ = &spare;
  open_.swap(spare.open);
  values_.swap(spare.values);
  keys_.swap(spare.keys);
  text_.swap(spare.text);
  number_.swap(spare.number);
}

ValueBuilder::~ValueBuilder() {
  // Given back only to the thread they came from (a builder may end on
  // another thread).
  if (spare_of_ != &spare) return;
  spare.taken = false;
  if (open_.capacity() > kMaxSpare || values_.capacity() > kMaxSpare || keys_.capacity() > kMaxSpare ||
      text_.capacity() > kMaxSpare || number_.capacity() > kMaxSpare) {
    return;
  }
  open_.clear();
  values_.clear();
  keys_.clear();
  text_.clear();
  number_.clear();
  spare.open.swap(open_);
  spare.values.swap(values_);
  spare.keys.swap(keys_);
  spare.text.swap(text_);
  spare.number.swap(number_);
}

void ValueBuilder::Dedupe(Object& o) {
  if (o.size() < 2) return;
  bool dup = false;
  if (o.size() <= 16) {
    for (auto a = o.begin(); a != o.end() && !dup; ++a) {
      for (auto b = a + 1; b != o.end(); ++b) {
        if (a->first == b->first) {
          dup = true;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(o.size());
    for (const auto& m : o) {
      if (!seen.insert(m.first).second) {
        dup = true;
        break;
      }
    }
  }
  if (!dup) return;
  Object out;
  for (auto& m : o) out.Set(m.first, std::move(m.second));
  o = std::move(out);
}

namespace {

std::string Where(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {}, column {} (offset {})", line, col, offset);
}

std::string Describe(const boost::json::error_code& ec, std::string_view text, size_t offset) {
  namespace bj = boost::json;
  if (ec == bj::error::incomplete || offset >= text.size()) return "unexpected end of JSON input";
  if (ec == bj::error::too_deep) return fmt::format("nesting deeper than {} levels", kMaxJSONDepth);
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "invalid surrogate escape";
  }
  unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("invalid character '{}'", static_cast<char>(c));
  return fmt::format("invalid character 0x{:02x}", c);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `i`, or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `text` with every surrogate escape that is not half of a pair written
// "\ufffd" (as Go reads it; an escape after a lone lead stands alone), or
// nullopt when it holds none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // an escaped character, a backslash among them
      continue;
    }
    int u = Hex4(text, i + 2);
    if (u < 0xd800 || u > 0xdfff) {
      i += u < 0 ? 1 : 5;
      continue;
    }
    if (u <= 0xdbff && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int next = Hex4(text, i + 8);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

}  // namespace

void ThrowParseError(const boost::json::error_code& ec, std::string_view text, size_t offset) {
  throw Errorf("json: {} at {}", Describe(ec, text, offset), Where(text, offset));
}

void CheckTrailing(std::string_view text, size_t used) {
  for (size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    throw Errorf("json: invalid character '{}' after top-level value at {}", c, Where(text, i));
  }
}

}  // namespace detail

namespace {

// One parse of the whole text; false with `ec` set and `used` at the fault.
bool ParseOnce(std::string_view text, Value* out, boost::json::error_code& ec, size_t& used) {
  boost::json::basic_parser<detail::ValueBuilder> parser(detail::JSONParseOptions());
  used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return false;
  if (!parser.done()) {
    throw Errorf("json: unexpected end of JSON input at {}", detail::Where(text, text.size()));
  }
  *out = std::move(parser.handler().root);
  return true;
}

}  // namespace

Value ParseJSON(std::string_view text, const ParseOptions& options) {
  // The body of most calls without params, read without setting up a parser.
  if (text == "{}") return Value::MakeObject();
  Value root;
  boost::json::error_code ec;
  size_t used = 0;
  if (!ParseOnce(text, &root, ec, used)) {
    // The parser refuses a surrogate escape without its partner, which is
    // valid JSON (a front-end writes one for an emoji cut in half): such
    // texts, and only they, are read again with U+FFFD in its place.
    std::optional<std::string> fixed = detail::ReplaceLoneSurrogates(text);
    if (!fixed) detail::ThrowParseError(ec, text, used);
    // The replacement has the escape's length: offsets stay those of `text`.
    if (!ParseOnce(*fixed, &root, ec, used)) detail::ThrowParseError(ec, *fixed, used);
  }
  if (!options.allow_trailing) detail::CheckTrailing(text, used);
  return root;
}

}  // namespace core::record
