// Helpers shared by the detection's files.
//
// Thread safety: a LineScanner serves one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/io.h"

namespace fennic {

// Reads text line by line: a line ends at "\n" and a trailing "\r" is
// dropped; the last line needs no "\n". A line of 64 KiB or more, or a read
// failure, ends the reading as if the text had ended. Borrows `r`.
class LineScanner {
 public:
  explicit LineScanner(core::io::Reader& r) : r_(r) {}
  // The next line, or nullopt at the end.
  std::optional<std::string> Next();

 private:
  static constexpr size_t kMaxLine = 64 * 1024;
  core::io::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
};

// The number of '/'-separated parts of `path` (a top-level name has 1).
int64_t PathDepth(std::string_view path);

// ASCII lower case; name tests ignore case this way.
std::string Lower(std::string_view s);

bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace fennic
