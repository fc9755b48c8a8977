// URL references as the file opener reads names: "/dev/null", local paths
// ("games/a.zip", "./x:y"), and URLs ("https://host/p?q", "tovikfs:///u").
// The rules follow the common URL-reference grammar as Go's net/url reads
// it, so the same names parse (and fail) the same way everywhere.
//
// Thread safety: value type; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::eos {

struct URL {
  std::string Scheme;               // lower case; empty for a plain path
  std::string Opaque;               // the rest of "scheme:rest" without a '/'
  std::optional<std::string> User;  // user information before '@', as written
  std::string Host;                 // host or host:port, unescaped
  std::string Path;                 // unescaped
  bool ForceQuery = false;          // a '?' with nothing after it
  std::string RawQuery;             // after '?', as written
  std::string Fragment;             // after '#', unescaped

  // The URL printed again (path and fragment escaped as needed).
  std::string String() const;
  // String() without the query and fragment: safe to show, since a query
  // may carry an API key.
  std::string StringWithoutQuery() const;
};

// Parses `raw` as a URL reference. Throws core::Error `parse "<raw>":
// <reason>` with the reference shown without its query and fragment;
// reasons: "net/url: invalid control character in URL", "missing protocol
// scheme", "first path segment in URL cannot contain colon", `invalid URL
// escape "%zz"`, `invalid port ":x" after host`, "missing ']' in host",
// `invalid character " " in host name`.
URL ParseURL(std::string_view raw);

// `s` with every "%XY" decoded. Throws the `invalid URL escape` reason
// (without the "parse" prefix) on a '%' not followed by two hex digits.
std::string Unescape(std::string_view s);

}  // namespace quarn::eos
