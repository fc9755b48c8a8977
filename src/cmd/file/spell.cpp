#include "cmd/file/spell.h"

#include <magic.h>

#include <algorithm>
#include <memory>

#include "core/error.h"

namespace cmd::file {

namespace {

struct CookieCloser {
  void operator()(magic_t m) const { magic_close(m); }
};
using Cookie = std::unique_ptr<std::remove_pointer_t<magic_t>, CookieCloser>;

// Used when the library does not tell its limit.
constexpr size_t kDefaultBytesMax = size_t(1) << 20;

}  // namespace

std::vector<std::string> Spell(core::io::ReaderAt& r, int64_t size) {
  if (size <= 0) return {};
  // No decompression (it would start helper processes) and no following of
  // links: the description is of these bytes only.
  Cookie cookie(magic_open(MAGIC_NONE | MAGIC_ERROR));
  if (!cookie || magic_load(cookie.get(), nullptr) != 0) return {};
  size_t limit = kDefaultBytesMax;
  if (magic_getparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &limit) != 0 || limit == 0) limit = kDefaultBytesMax;
  std::vector<std::byte> head(std::min<uint64_t>(uint64_t(size), limit));
  size_t got = 0;
  try {
    while (got < head.size()) {
      size_t n = r.ReadAt(core::io::ByteSpan(head.data() + got, head.size() - got), int64_t(got));
      if (n == 0) break;
      got += n;
    }
  } catch (const core::Error&) {
    return {};
  }
  const char* text = magic_buffer(cookie.get(), head.data(), got);
  if (text == nullptr) return {};
  std::string s(text);
  // The fallback of a file no test matched.
  if (s.empty() || s == "data") return {};
  return {std::move(s)};
}

std::string MergeSpell(const std::vector<std::string>& pieces) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) joined += ' ';
    joined += pieces[i];
  }
  std::string out;
  for (size_t i = 0; i < joined.size(); i++) {
    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == 'b') {
      if (!out.empty()) out.pop_back();
      i++;
      continue;
    }
    out += joined[i];
  }
  const char* ws = " \t\n\r\f\v";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(ws);
  return out.substr(b, e - b + 1);
}

}  // namespace cmd::file
