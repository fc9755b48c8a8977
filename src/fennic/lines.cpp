/*
 * Hands out a reader's text line by line from one bounded buffer, next to small helpers for path
 * depth, letter case and suffixes.
 */
#include "fennic/lines.h"

#include <algorithm>

#include "core/error.h"

namespace fennic {

int64_t PathDepth(std::string_view path) { return int64_t(std::count(path.begin(), path.end(), '/')) + 1; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned parameter matters: tolower is undefined for negative values other than EOF, which
  // bytes above 0x7f could give.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> LineScanner::Next() {
  while (!done_) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // With 65536 unread bytes and no newline, the line is too long and reading ends for good.
    if (buf_.size() - pos_ >= kMaxLine) break;
    // Dropping the lines already returned gives the unfinished one the whole buffer to grow in.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t have = buf_.size();
    buf_.resize(kMaxLine);
    size_t n = 0;
    try {
      n = r_.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf_.data()) + have, kMaxLine - have));
    } catch (const core::Error&) {
      break;
    }
    buf_.resize(have + n);
    if (n > 0) continue;
    // End of text: what is left is the last line.
    done_ = true;
    // Text that ends in a newline yields no extra empty line.
    if (buf_.empty()) return std::nullopt;
    std::string line = std::move(buf_);
    buf_.clear();
    if (line.back() == '\r') line.pop_back();
    return line;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace fennic
