// Private to webrig/timeout: the few URL operations the client needs,
// over curl's URL parser.
#pragma once

#include <string>
#include <string_view>

namespace webrig::timeout::detail {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 addresses in brackets
  std::string port;    // empty when not given
};

// Parses an absolute URL. Throws core::Error "parse \"<url>\": <reason>"
// (the URL without its query) when it does not parse, and Curl()'s error
// when libcurl cannot be loaded.
ParsedURL ParseURL(const std::string& url);

// `ref` resolved against `base` (a redirect's Location). Throws as
// ParseURL.
std::string ResolveReference(const std::string& base, const std::string& ref);

// The URL without user information, query and fragment, for error texts
// and logs: a query may carry an API key. A text that does not parse (or
// any text, while libcurl cannot be loaded) is cut at its first "?" or
// "#", and loses what looks like user information. Never throws.
std::string RedactURL(const std::string& url);

// The URL without user information and fragment: the Referer form.
std::string RefererForm(const std::string& url);

}  // namespace webrig::timeout::detail
