// URL references, read and printed the way Go's net/url does it, so that
// the same names parse (and fail) the same way everywhere: the file opener's
// names ("/dev/null", "games/a.zip", "./x:y", "tovikfs:///u?api_key=k") and
// the service address ("https://api.example.com/v2/").
//
// Parsing decodes the host, user information, path and fragment; RawPath
// and RawFragment keep the text as written where it differs from the
// default escaping, so that String() gives the reference back.
//
// Thread safety: URL is a value type; every function here is pure and may
// run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The user information before '@': a name and, after a ':', a password
// (both decoded).
struct Userinfo {
  std::string Username;
  std::optional<std::string> Password;  // nullopt: no ':' was given

  // "name" or "name:password", escaped as user information.
  std::string String() const;

  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string Scheme;            // lower case; empty for a relative reference
  std::string Opaque;            // "mailto:x": what follows "scheme:" when no '/' does
  std::optional<Userinfo> User;  // nullopt: no '@' in the authority
  std::string Host;              // host or host:port, decoded; "[::1]:80" keeps brackets
  std::string Path;              // decoded
  std::string RawPath;           // the path as written, when the default escaping differs; else empty
  bool OmitHost = false;         // "file:/x": a scheme and a path but no "//"
  bool ForceQuery = false;       // a '?' with nothing after it
  std::string RawQuery;          // after '?', as written (never decoded)
  std::string Fragment;          // after '#', decoded
  std::string RawFragment;       // the fragment as written, when the default escaping differs

  // The path in escaped form: RawPath when it is a valid escaping of Path,
  // else Path escaped ("*" stays "*").
  std::string EscapedPath() const;
  // The same for the fragment.
  std::string EscapedFragment() const;

  // The reference printed again: parsing the result gives this URL back.
  std::string String() const;
  // String() without "?query" and "#fragment": safe to show, since a query
  // may carry an API key.
  std::string StringWithoutQuery() const;

  bool operator==(const URL&) const = default;
};

// Parses `raw` as a URL reference (absolute, or relative such as
// "games/a.zip"). Throws core::Error `parse "<raw>": <reason>`, where raw
// is shown without its query and fragment (a query may hold a key) and
// quoted with Quote. The reasons:
//   "net/url: invalid control character in URL" (before the '#'),
//   "missing protocol scheme" (":x"),
//   "first path segment in URL cannot contain colon" ("1a:b"),
//   `invalid URL escape "%zz"` (also an ASCII byte escaped in a host),
//   `invalid port ":x" after host`, "missing ']' in host",
//   `invalid character " " in host name`, "net/url: invalid userinfo".
URL ParseURL(std::string_view raw);

// `s` with every "%XY" decoded ('+' stays '+'). Throws core::Error
// `invalid URL escape "%zz"` on a '%' not followed by two hex digits.
std::string Unescape(std::string_view s);

// `s` as a query component: letters, digits and "-_.~" stay, a blank
// becomes '+', every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// `s` as one path segment: like QueryEscape, but "$&+:=@" stay and a blank
// is "%20", so the text cannot add segments or a query to a path.
std::string PathEscape(std::string_view s);

// `text` in double quotes for error messages: '"' and '\' escaped with a
// backslash, control bytes (below 0x20, and 0x7f) as "\xNN", every other
// byte as it is.
std::string Quote(std::string_view text);

}  // namespace core
