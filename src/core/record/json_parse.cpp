// JSON text to Value, over Boost.JSON's push parser.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <unordered_set>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/text_impl.h"

namespace core::record {

namespace {

constexpr size_t kMaxDepth = 500;

// Builds the Value as the parser reports tokens.
class Builder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Value root;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    stack_.push_back(Frame{Value(Object()), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Dedupe(f.container.AsObject());
    return Put(std::move(f.container));
  }
  bool on_array_begin(boost::json::error_code&) {
    stack_.push_back(Frame{Value(Array()), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(f.container));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    detail::SanitizeUtf8(&text_);
    stack_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    detail::SanitizeUtf8(&text_);
    std::string v = std::move(text_);
    text_.clear();
    return Put(Value(std::move(v)));
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return Put(Value(i));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return Put(Value(u));
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    // Boost's conversion may be off by an ulp; from_chars rounds correctly.
    number_.append(s.data(), s.size());
    double exact = d;
    auto r = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (r.ec != std::errc()) exact = d;
    number_.clear();
    return Put(Value(exact));
  }
  bool on_bool(bool b, boost::json::error_code&) { return Put(Value(b)); }
  bool on_null(boost::json::error_code&) { return Put(Value()); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.IsArray()) {
      top.container.AsArray().push_back(std::move(v));
    } else {
      top.container.AsObject().AppendUnique(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  // Duplicate member names: the last value wins (as a Go map), at the place
  // of the first.
  static void Dedupe(Object& o) {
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

  std::vector<Frame> stack_;
  std::string text_;
  std::string number_;
};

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
  if (ec == bj::error::too_deep) return fmt::format("nesting deeper than {} levels", kMaxDepth);
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "invalid surrogate escape";
  }
  unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("invalid character '{}'", static_cast<char>(c));
  return fmt::format("invalid character 0x{:02x}", c);
}

}  // namespace

Value ParseJSON(std::string_view text, const ParseOptions& options) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // replaced by U+FFFD, as Go does
  boost::json::basic_parser<Builder> parser(opts);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) throw Errorf("json: {} at {}", Describe(ec, text, used), Where(text, used));
  if (!parser.done()) throw Errorf("json: unexpected end of JSON input at {}", Where(text, text.size()));
  if (!options.allow_trailing) {
    for (size_t i = used; i < text.size(); ++i) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      throw Errorf("json: invalid character '{}' after top-level value at {}", c, Where(text, i));
    }
  }
  return std::move(parser.handler().root);
}

}  // namespace core::record
