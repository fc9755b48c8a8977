/*
 * Splits a URL reference into its parts and prints it again. ParseURL cuts from the outside in:
 * fragment, scheme, query, then authority, and what remains is the path. The order matters, since
 * each cut decides which delimiters the next may see. Host, path and fragment are decoded through
 * Unescape, while query, user information and opaque part stay as written; printing escapes only
 * the path and fragment. Errors go through Fail, which shows the reference without its query and
 * fragment.
 */
#include "quarn/eos/url.h"

#include <fmt/core.h>

#include <cctype>

#include "core/error.h"

namespace quarn::eos {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// REQUIRES IsHex(c): another character would give a meaningless number, so Unescape tests both
// digits first.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text in double quotes with Go's %q escapes for quotes, backslashes
// and control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fall into the control
  // range; they are copied as they are.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string_view WithoutQuery(std::string_view raw) { return raw.substr(0, raw.find_first_of("?#")); }

[[noreturn]] void Fail(std::string_view raw, std::string_view reason) {
  throw core::Errorf("parse {}: {}", Quote(WithoutQuery(raw)), reason);
}

// Characters a host may hold as they stand (besides letters and digits).
bool HostChar(char c) {
  // '%' is let through so that escapes reach Unescape, which judges them.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos || (unsigned char)c >= 0x80;
}

// Accepts nothing, or a colon followed by digits only. A bare ":" passes, and the size of the
// number is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string ParseHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    // Inside brackets colons are part of the address, so the port is looked for only after the
    // closing one: "[::1]:80" leaves ":80".
    if (close == std::string_view::npos) Fail(raw, "missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) Fail(raw, fmt::format("invalid port {} after host", Quote(port)));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) Fail(raw, fmt::format("invalid port {} after host", Quote(port)));
  }
  // Looks at the host before decoding, so a literal space is refused here.
  for (char c : host) {
    if (!HostChar(c)) Fail(raw, fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1))));
  }
  try {
    return Unescape(host);
  } catch (const core::Error& e) {
    Fail(raw, e.Message());
  }
}

// Go's shouldEscape for paths (mode "path") and fragments.
bool KeepInPath(char c) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  return IsAlpha(c) || IsDigit(c) || kKept.find(c) != std::string_view::npos;
}
bool KeepInFragment(char c) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@!()*?";
  return IsAlpha(c) || IsDigit(c) || kKept.find(c) != std::string_view::npos;
}

// Writes each byte that keep refuses as '%' and two upper-case hex digits: a space becomes "%20".
template <class Keep>
std::string Escape(std::string_view s, Keep keep) {
  std::string out;
  for (unsigned char c : s) {
    if (keep(char(c))) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read. The substr below stops at the end of the text,
    // so "100%" reports "%" and "a%zz/b" reports "%zz".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      throw core::Errorf("invalid URL escape {}", Quote(bad));
    }
    out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    // The loop's own step then passes the third character of the escape.
    i += 2;
  }
  return out;
}

URL ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment goes first, so a '?', ':' or '/' after the '#' is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) Fail(raw, "net/url: invalid control character in URL");
  }
  if (rest == "*") {
    u.Path = "*";
    return u;
  }

  // The scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these. "./x:y" stops here and stays a path; "1a:b" stops
      // too, and is refused further down for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) Fail(raw, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      for (char& s : u.Scheme) s = char(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    // Reached at the first character that cannot continue a scheme, and also after a scheme was
    // cut off. The loop must end then, because rest no longer matches i.
    break;
  }

  if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A scheme not followed by a slash leaves the rest undecoded: "c:\games\a.zip" becomes
      // scheme "c" and opaque "\games\a.zip".
      u.Opaque = std::string(rest);
      if (has_fragment) u.Fragment = Unescape(fragment);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) Fail(raw, "first path segment in URL cannot contain colon");
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' divides, so an earlier one stays in the user information.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    u.Host = ParseHost(raw, host);
  }

  // Unescape gives the bare reason, and Fail adds the "parse" prefix. ParseHost stays outside this
  // block because its errors have the prefix already.
  try {
    u.Path = Unescape(rest);
    if (has_fragment) u.Fragment = Unescape(fragment);
  } catch (const core::Error& e) {
    Fail(raw, e.Message());
  }
  return u;
}

std::string URL::StringWithoutQuery() const {
  std::string out;
  if (!Opaque.empty()) {
    out = Scheme + ":" + Opaque;
    return out;
  }
  if (!Scheme.empty()) out = Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || User) {
    if (!Host.empty() || !Path.empty() || User) out += "//";
    if (User) out += *User + "@";
    out += Host;
  }
  // "*" is special and printed as it is; Escape would turn it into "%2A".
  std::string path = Path == "*" ? Path : Escape(Path, KeepInPath);
  // Matters for a URL filled in by hand: after a host, ParseURL leaves a path that is empty or
  // starts with a slash.
  if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
  if (out.empty()) {
    // "a:b" as a path would read as a scheme: keep it a path.
    std::string_view segment = std::string_view(path).substr(0, path.find('/'));
    // Such a path can come from "a%3Ab", which decodes to "a:b" and prints as "./a:b".
    if (segment.find(':') != std::string_view::npos) out = "./";
  }
  return out + path;
}

std::string URL::String() const {
  std::string out = StringWithoutQuery();
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Escape(Fragment, KeepInFragment);
  return out;
}

}  // namespace quarn::eos
