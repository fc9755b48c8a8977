/*
 * Splits a URL reference into decoded parts and writes the parts back as text. ParseURL cuts off
 * the fragment first; ParseReference then takes scheme, query, authority and path in that order.
 * ShouldEscape holds the rules for each part, and both the reading and the writing side use it, so
 * a change there affects both. Where decoding would lose the written form, RawPath and RawFragment
 * keep it, and it is used again only while it still matches the decoded value. The helpers report
 * bad input by throwing Failure, which ParseURL and Unescape turn into the module's Error.
 */
#include "core/url.h"

#include <fmt/core.h>

#include "core/error.h"

namespace core {

namespace {

// Which part of a URL a text is escaped for or decoded from; each allows
// other bytes unescaped (RFC 3986, read as Go's net/url reads it).
enum class Part { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Why a part does not parse; ParseURL adds the reference.
struct Failure {
  std::string reason;
};

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte must have passed IsHex; for others the result means nothing.
unsigned char HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides from the general to the special: letters and digits stand everywhere, then come the
// exceptions of each part. What no rule names ends at the final true, so '%', blanks and bytes
// beyond ASCII are escaped in every part.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlpha(c) || IsDigit(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delimiters, ':' of the port, the brackets of an IPv6 address,
    // and '<', '>', '"', which a host cannot write as escapes.
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(char(c)) != std::string_view::npos) return false;
  }
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  if (std::string_view("$&+,/:;=?@").find(char(c)) != std::string_view::npos) {
    switch (part) {
      case Part::kPath:
        return c == '?';  // the path is handled whole, so '/', ';', ',' may stand
      case Part::kPathSegment:
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      case Part::kHost:
      case Part::kZone:
        break;
    }
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Hex digits come out in upper case. A path written with "%c3" therefore differs from its
// re-escaped form "%C3", and ParseReference keeps the written one.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Throws Failure.
std::string UnescapePart(std::string_view s, Part part) {
  // The first pass only checks. Because it has refused each '%' without two hex digits, the second
  // pass can read s[i + 1] and s[i + 2] without looking for the end.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        throw Failure{"invalid URL escape " + Quote(s.substr(i, 3))};
      }
      std::string_view escape = s.substr(i, 3);
      // A host escapes only bytes beyond ASCII, and "%25" (the '%' before
      // an IPv6 zone); a zone only what it could also write plainly.
      const auto value = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      // So "%41" is refused in a host, where 'A' can be written plainly, while "%C3" is accepted.
      if (part == Part::kHost && value < 0x80 && escape != "%25") {
        throw Failure{"invalid URL escape " + Quote(escape)};
      }
      if (part == Part::kZone && escape != "%25" && value != ' ' && ShouldEscape(value, Part::kHost)) {
        throw Failure{"invalid URL escape " + Quote(escape)};
      }
      i += 2;
    } else if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      throw Failure{fmt::format("invalid character {} in host name", Quote(s.substr(i, 1)))};
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += char(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` is an escaped path or fragment that needs no further escaping.
bool ValidEncoded(std::string_view s, Part part) {
  // A '%' passes here whatever follows it. EscapedPath and EscapedFragment decode the text
  // afterwards, and a broken escape fails there.
  for (unsigned char c : s) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(char(c)) != std::string_view::npos) continue;
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

void CheckPort(std::string_view port) {
  if (!ValidOptionalPort(port)) throw Failure{fmt::format("invalid port {} after host", Quote(port))};
}

std::string ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The address has colons of its own, so the port is looked for only behind the bracket:
    // "[::1]:80" leaves ":80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) throw Failure{"missing ']' in host"};
    CheckPort(host.substr(close + 1));
    // "%25" starts an IPv6 zone, which may escape more than a host.
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // "[fe80::1%25eth0]:80" is decoded as "[fe80::1", "%25eth0" and "]:80". The result keeps the
      // brackets and the port, and has a bare '%' before the zone.
      return UnescapePart(host.substr(0, zone), Part::kHost) +
             UnescapePart(host.substr(zone, close - zone), Part::kZone) +
             UnescapePart(host.substr(close), Part::kHost);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    CheckPort(host.substr(colon));
  }
  return UnescapePart(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

void ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' ends the user information, so "a@b@host" has the user "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  url.Host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (at == std::string_view::npos) return;
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) throw Failure{"net/url: invalid userinfo"};
  Userinfo user;
  // The first colon divides, so "u:p:q" has the password "p:q". "u:" sets an empty password, while
  // "u" sets none.
  if (size_t colon = info.find(':'); colon == std::string_view::npos) {
    user.Username = UnescapePart(info, Part::kUserPassword);
  } else {
    user.Username = UnescapePart(info.substr(0, colon), Part::kUserPassword);
    user.Password = UnescapePart(info.substr(colon + 1), Part::kUserPassword);
  }
  url.User = std::move(user);
}

// Splits off "scheme:"; a reference that does not start with one has none.
std::string_view TakeScheme(std::string_view raw, URL& url) {
  // The first byte that cannot be part of a scheme settles it: "a/b:c" stops at '/' and has none,
  // although a colon follows.
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter. "1a:b" is handed back whole, and ParseReference then
      // refuses it for the colon in its first segment.
      if (i == 0) return raw;
      continue;
    }
    if (c != ':') return raw;
    if (i == 0) throw Failure{"missing protocol scheme"};
    for (char s : raw.substr(0, i)) url.Scheme += s >= 'A' && s <= 'Z' ? char(s - 'A' + 'a') : s;
    return raw.substr(i + 1);
  }
  return raw;
}

// Everything but the fragment.
URL ParseReference(std::string_view raw) {
  if (HasControlByte(raw)) throw Failure{"net/url: invalid control character in URL"};
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest = TakeScheme(raw, url);

  // Only a '?' that is both the first and the last one marks an empty query; "a?b?" has the query
  // "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query stays as written, since decoding it here would make an escaped '&' look like a
    // separator.
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.Opaque = std::string(rest);
      return url;
    }
    // "a:b" would read as a scheme, so a relative path cannot start so.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      throw Failure{"first path segment in URL cannot contain colon"};
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    ParseAuthority(authority.substr(0, slash), url);
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }

  // "/a%2Fb" decodes to "/a/b", which Escape would write with a plain slash, so the written form
  // has to go into RawPath.
  url.Path = UnescapePart(rest, Part::kPath);
  // The written form is kept only where the default escaping would differ.
  if (Escape(url.Path, Part::kPath) != rest) url.RawPath = std::string(rest);
  return url;
}

// `raw` as shown in errors: without query and fragment.
std::string_view Shown(std::string_view raw) { return raw.substr(0, raw.find_first_of("?#")); }

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(Username, Part::kUserPassword);
  if (Password) out += ":" + Escape(*Password, Part::kUserPassword);
  return out;
}

URL ParseURL(std::string_view raw) {
  // The cut comes first because a '?' or '/' behind the '#' belongs to the fragment.
  const size_t hash = raw.find('#');
  try {
    URL url = ParseReference(raw.substr(0, hash));
    if (hash != std::string_view::npos) {
      std::string_view fragment = raw.substr(hash + 1);
      url.Fragment = UnescapePart(fragment, Part::kFragment);
      if (Escape(url.Fragment, Part::kFragment) != fragment) url.RawFragment = std::string(fragment);
    }
    return url;
  } catch (const Failure& f) {
    throw Errorf("parse {}: {}", Quote(Shown(raw)), f.reason);
  }
}

std::string Unescape(std::string_view s) {
  try {
    // Decoded as a path segment, so '+' stays '+'; only a query component reads it as a blank.
    return UnescapePart(s, Part::kPathSegment);
  } catch (const Failure& f) {
    throw Error(f.reason);
  }
}

// "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryComponent); }

// "a b/c" becomes "a%20b%2Fc", which stays one segment when put into a path.
std::string PathEscape(std::string_view s) { return Escape(s, Part::kPathSegment); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a tab becomes \x09.
  for (unsigned char c : text) {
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

std::string URL::EscapedPath() const {
  // Path may have been changed since parsing, so RawPath counts only while it still decodes to
  // Path. With RawPath "/a%2Fb" and Path set to "/c", the result is "/c".
  if (!RawPath.empty() && ValidEncoded(RawPath, Part::kPath)) {
    try {
      if (UnescapePart(RawPath, Part::kPath) == Path) return RawPath;
    } catch (const Failure&) {
      // Not an escaping of Path: escape Path afresh.
    }
  }
  // Escape would turn this into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Part::kFragment)) {
    try {
      if (UnescapePart(RawFragment, Part::kFragment) == Fragment) return RawFragment;
    } catch (const Failure&) {
      // As in EscapedPath.
    }
  }
  return Escape(Fragment, Part::kFragment);
}

std::string URL::StringWithoutQuery() const {
  std::string out;
  if (!Scheme.empty()) out = Scheme + ":";
  // An opaque URL is written without user, host and path, even if these are set.
  if (!Opaque.empty()) return out + Opaque;
  if (!Scheme.empty() || !Host.empty() || User) {
    if (!OmitHost || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) out += User->String() + "@";
      // Escaping turns the bare '%' before an IPv6 zone back into the "%25" that ParseHost looks
      // for.
      out += Escape(Host, Part::kHost);
    }
  }
  const std::string path = EscapedPath();
  // Without the slash, host "h" and path "a" would run together as "ha".
  if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
  // "a:b" as a path would read as a scheme: keep it a path.
  if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out = "./";
  return out + path;
}

std::string URL::String() const {
  std::string out = StringWithoutQuery();
  // ForceQuery brings back the bare '?' of a reference such as "a?", whose query is empty.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

}  // namespace core
