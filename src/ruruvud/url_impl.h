// Private to ruruvud: the URL parsing that SetAddress needs. The parts are
// kept as written, so printing a parsed URL gives back its text (with the
// scheme in lower case); a rewritten host is printed as set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruruvud::detail {

struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  std::string Opaque;  // "mailto:x": everything after the scheme's colon
  std::optional<std::string> User;  // the text before "@", as written
  bool HasAuthority = false;        // "//" was given
  std::string Host;                 // host and port, as written
  std::string Path;                 // as written (escapes kept)
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string RawQuery;
  std::optional<std::string> Fragment;  // after "#", as written

  std::string String() const;
};

// Parses an absolute URL or a relative reference. Throws core::Error
// "parse \"<raw>\": <reason>" for a control character, a missing scheme
// before ":", a colon in the first segment of a relative path, a bad port,
// a host with a character no host may hold, a bad "%" escape or bad user
// information.
URL ParseURL(std::string_view raw);

// `text` in double quotes, with quotes and backslashes escaped and control
// bytes in hexadecimal, as error messages quote a URL.
std::string Quote(std::string_view text);

}  // namespace ruruvud::detail
