/*
 * Splits a URL into its parts and joins them again. ParseURL cuts off the fragment first, then the
 * scheme and the query, and divides what is left into authority and path, so a "?" or "/" inside
 * the fragment is not taken for a separator. Apart from the lowercased scheme, parts are kept as
 * written: escapes are checked in some of them but not decoded, and String adds none. Failures
 * throw through Fail, which quotes the whole input.
 */
#include "ruruvud/url_impl.h"

#include <fmt/core.h>

#include <cctype>

#include "core/error.h"

namespace ruruvud::detail {
namespace {

// A failure, in the form `parse "<raw>": <reason>`.
[[noreturn]] void Fail(std::string_view raw, std::string_view reason) {
  throw core::Errorf("parse {}: {}", Quote(raw), reason);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters that may stand unescaped in a host name.
bool HostChar(char c) {
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool UserinfoChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Every "%" must start a two-digit hexadecimal escape.
void CheckEscapes(std::string_view raw, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // An escape cut short by the end fails too: for "%4", i + 2 is 2, which equals the size.
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      Fail(raw, fmt::format("invalid URL escape {}", Quote(part.substr(i, 3))));
    }
    i += 2;
  }
}

// ":digits" or nothing.
void CheckPort(std::string_view raw, std::string_view port) {
  if (port.empty()) return;
  bool ok = port[0] == ':';
  for (size_t i = 1; ok && i < port.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(port[i])) != 0;
  if (!ok) Fail(raw, fmt::format("invalid port {} after host", Quote(port)));
}

// A bracketed host may hold colons, so its port is sought only after the "]": "[::1]:80" gives
// port ":80" and host "[::1]". Otherwise the last colon starts the port.
void CheckHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) Fail(raw, "missing ']' in host");
    CheckPort(raw, host.substr(close + 1));
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    CheckPort(raw, host.substr(colon));
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (!HostChar(c)) Fail(raw, fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1))));
  }
  CheckEscapes(raw, host);
}

}  // namespace

// Control characters are written as escapes, a tab as \x09, while bytes from 0x80 up pass
// unchanged.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

URL ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) Fail(raw, "net/url: invalid control character in URL");
  }
  URL url;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    CheckEscapes(raw, *url.Fragment);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so "1a:b" has none and fails below for the colon in
      // its first segment.
      if (i == 0) break;  // no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) Fail(raw, "missing protocol scheme");
      for (char s : rest.substr(0, i)) url.Scheme += char(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      // A scheme not followed by "/" leaves no host or path: "mailto:x" has the Opaque part "x",
      // whose escapes are not checked.
      url.Opaque = std::string(rest);
      return url;
    }
    size_t colon = rest.find(':');
    // Without a "/" find returns npos, the largest value, so a colon anywhere in rest fails.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      Fail(raw, "first path segment in URL cannot contain colon");
    }
  }

  if ((!url.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last "@" ends the user part, so "a@b@h" is user "a@b" at host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!UserinfoChar(c)) Fail(raw, "net/url: invalid userinfo");
      }
      CheckEscapes(raw, user);
      url.User = std::string(user);
      host = authority.substr(at + 1);
    }
    CheckHost(raw, host);
    url.HasAuthority = true;
    url.Host = std::string(host);
  }
  CheckEscapes(raw, rest);
  url.Path = std::string(rest);
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority || !Host.empty() || User) {
      out += "//";
      if (User) out += *User + "@";
      out += Host;
    }
    // ParseURL leaves a path after a host empty or starting with "/". For a Path set in another
    // way, this makes host "h" and path "a" into "h/a", not "ha".
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (Fragment && !Fragment->empty()) out += "#" + *Fragment;
  return out;
}

}  // namespace ruruvud::detail
