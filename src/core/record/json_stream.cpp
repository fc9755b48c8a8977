// JSONStreamParser over Boost.JSON's push parser, building the same Value as
// ParseJSON.
#include "core/record/json_stream.h"

#include <cassert>

#include "core/error.h"
#include "core/record/json_impl.h"

namespace core::record {

// Reads one JSON document in chunks by feeding each to a resumable parser whose handler builds the
// Value. Write offers the parser no more bytes than the bound leaves, Advance moves the position
// over those it consumed, and Fail words an error at that position, so Advance has to run before
// Fail. Finish tells the parser that the input is over and moves the root out of its handler.
struct JSONStreamParser::Rep {
  explicit Rep(size_t max) : parser(detail::JSONParseOptions()), max_bytes(max) {}

  boost::json::basic_parser<detail::ValueBuilder> parser;
  size_t max_bytes;
  size_t used = 0;  // bytes parsed so far
  // The position of the next byte, for messages.
  size_t line = 1;
  size_t column = 1;

  // Earlier chunks are gone when a fault appears, so the position is kept as a running count.
  // Columns count bytes: after "[1,\n 2" the line is 2, the column 3 and `used` 6.
  void Advance(std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    used += text.size();
  }

  std::string Where() const { return fmt::format("line {}, column {} (offset {})", line, column, used); }

  // The fault at the first byte of `rest` (empty: the input ended), in
  // ParseJSON's words.
  [[noreturn]] void Fail(const boost::json::error_code& ec, std::string_view rest) const {
    namespace bj = boost::json;
    std::string what;
    // An empty `rest` has to be caught here, because the last branches read rest[0].
    if (ec == bj::error::incomplete || rest.empty()) {
      what = "unexpected end of JSON input";
    } else if (ec == bj::error::too_deep) {
      what = fmt::format("nesting deeper than {} levels", detail::kMaxJSONDepth);
    } else if (ec == bj::error::exponent_overflow) {
      what = "number out of range";
    } else if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
      what = "invalid surrogate escape";
    } else if (unsigned char c = static_cast<unsigned char>(rest[0]); c >= 0x20 && c < 0x7f) {
      what = fmt::format("invalid character '{}'", static_cast<char>(c));
    } else {
      what = fmt::format("invalid character 0x{:02x}", c);
    }
    throw Errorf("json: {} at {}", what, Where());
  }
};

JSONStreamParser::JSONStreamParser(size_t max_bytes) : rep_(std::make_unique<Rep>(max_bytes)) {
  assert(max_bytes > 0);
}

JSONStreamParser::~JSONStreamParser() = default;

size_t JSONStreamParser::Write(std::string_view chunk) {
  Rep& r = *rep_;
  if (r.parser.done()) return 0;
  // Never more than the bound: what lies past it is not parsed at all.
  std::string_view allowed = chunk.substr(0, r.max_bytes - r.used);
  boost::json::error_code ec;
  // `true` lets the parser pause inside a token at the chunk's end, so a string or number may be
  // split between two chunks.
  size_t n = r.parser.write_some(true, allowed.data(), allowed.size(), ec);
  r.Advance(allowed.substr(0, n));
  if (ec) r.Fail(ec, allowed.substr(n));
  if (!r.parser.done() && allowed.size() < chunk.size()) {
    throw Errorf("json: document larger than {} bytes", r.max_bytes);
  }
  return n;
}

bool JSONStreamParser::Done() const { return rep_->parser.done(); }

Value JSONStreamParser::Finish() {
  Rep& r = *rep_;
  // A bare number such as 12345 can still be open here, as another digit might have followed;
  // ending the input closes it.
  if (!r.parser.done()) {
    boost::json::error_code ec;
    static constexpr char kNothing[1] = {'\0'};
    r.parser.write_some(false, kNothing, 0, ec);
    if (ec || !r.parser.done()) r.Fail(ec ? ec : boost::json::error::incomplete, {});
  }
  return std::move(r.parser.handler().root);
}

}  // namespace core::record
