/*
 * Works on paths as plain text. CleanPath goes through the elements from left to right and builds
 * the result in one string, cutting it back for ".."; DirName and JoinPath do their own cut or
 * join and leave the tidying to it.
 */
#include "core/io/path.h"

namespace core::io {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may stop backtracking: after the root, or after leading
  // ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element (and its separator).
        size_t k = out.size() - 1;
        while (k > dotdot && out[k] != '/') --k;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // These leading ".." become a floor: in "../../a/../b" the floor is 5 after "../..", so
        // the later ".." removes only "/a" and the result is "../../b".
        dotdot = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t k = path.rfind('/');
  return k == std::string_view::npos ? path : path.substr(k + 1);
}

std::string DirName(std::string_view path) {
  size_t k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  // Keeping the slash at k matters for "/a": the cut gives "/", where an empty string would have
  // become ".".
  return CleanPath(path.substr(0, k + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(1, '/').append(b);
  return CleanPath(joined);
}

}  // namespace core::io
