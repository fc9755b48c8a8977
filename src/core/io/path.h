// Lexical operations on '/'-separated paths, as Go's path package does them.
// Pure text: nothing here touches the file system. Thread safety: pure
// functions.
#pragma once

#include <string>
#include <string_view>

namespace core::io {

// The shortest path naming the same file, by lexical processing alone:
// repeated '/' collapse, "." elements go, ".." removes the element before it,
// ".." right after the root of a rooted path goes ("/.." is "/"), leading
// ".." of a relative path stay, no trailing '/' (except "/" itself). The
// empty path gives ".". A '\' is an ordinary character.
std::string CleanPath(std::string_view path);

// The last element after removing trailing '/': "a/b/" -> "b", "/" -> "/",
// "" -> ".".
std::string_view BaseName(std::string_view path);

// All but the last element, cleaned: "a/b" -> "a", "a" -> ".", "/a" -> "/".
std::string DirName(std::string_view path);

// a and b joined with '/' and cleaned; empty parts are ignored, and two
// empty parts give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace core::io
