// One JSON document read in chunks, as they come from a stream, with a bound
// on its size: a file that is not JSON fails at its first invalid byte, and
// one that never ends fails at the bound, whatever its size on disk.
//
// Thread safety: one thread at a time per parser.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/record/value.h"

namespace core::record {

class JSONStreamParser {
 public:
  // A parser of one document of at most `max_bytes` bytes (white space
  // around the value included). REQUIRES: max_bytes > 0.
  explicit JSONStreamParser(size_t max_bytes);
  ~JSONStreamParser();
  JSONStreamParser(const JSONStreamParser&) = delete;
  JSONStreamParser& operator=(const JSONStreamParser&) = delete;

  // Parses the next chunk of text. Returns how much of it was used: all of
  // it, or less once the document ended (the rest is not looked at). Throws
  // the errors of ParseJSON (positions counted from the start of the first
  // chunk), and "json: document larger than <max_bytes> bytes" when the
  // document goes on past the bound. After a throw the parser is spent.
  size_t Write(std::string_view chunk);

  // True once a whole document was read.
  bool Done() const;

  // Ends the input and returns the document. Throws "json: unexpected end
  // of JSON input at ..." when it is incomplete. Call once.
  Value Finish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace core::record
