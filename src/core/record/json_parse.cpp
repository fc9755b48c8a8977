// JSON text to Value, over Boost.JSON's push parser.
#include <unordered_set>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/json_impl.h"

namespace core::record {

namespace detail {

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

Value ParseJSON(std::string_view text, const ParseOptions& options) {
  boost::json::basic_parser<detail::ValueBuilder> parser(detail::JSONParseOptions());
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) detail::ThrowParseError(ec, text, used);
  if (!parser.done()) {
    throw Errorf("json: unexpected end of JSON input at {}", detail::Where(text, text.size()));
  }
  if (!options.allow_trailing) detail::CheckTrailing(text, used);
  return std::move(parser.handler().root);
}

}  // namespace core::record
