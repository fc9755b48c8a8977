// Requests as handlers see them: header and query look-ups,
// percent-decoding, and the access log.
#include <unistd.h>

#include <ctime>

#include <fmt/core.h>

#include "bolvind/http_wire.h"
#include "bolvind/http_wire_impl.h"

namespace bolvind::httpwire {

namespace {

// Returns 0 to 15, or -1 for anything that is not a hex digit, so UnescapeTo can tell a malformed
// escape from a zero digit.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Never fails: a malformed or cut-off escape such as "%zz" or "%4" is copied as it stands. `s`
// must not view `*out`, which is cleared before `s` is read.
void UnescapeTo(std::string* out, std::string_view s, bool plus) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Skipping 2 here and 1 in the loop header passes
        // the whole escape, so decoded bytes are not decoded again.
        out->push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out->push_back(plus && c == '+' ? ' ' : c);
  }
}

std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  UnescapeTo(&out, s, plus);
  return out;
}

// The match is exact, so `lower_name` must have the case of the stored names. With duplicates the
// first wins; the pointer lasts only while `headers` is left unchanged.
const std::string* Request::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

// The first matching key wins. With "a=1&b", "b" gives an empty string and "c" gives nullopt, so
// callers can tell an empty value from a missing one.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (Unescape(key, true) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

std::string RedactTarget(std::string_view target) {
  size_t qm = target.find('?');
  if (qm == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, qm + 1));
  std::string_view q = target.substr(qm + 1);
  bool first = true;
  // Runs until no '&' is left rather than until `q` is empty, so that a trailing '&' is kept.
  while (true) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    // The key is decoded before it is compared, so "%73ecret=abc" loses its value too and is
    // logged as "%73ecret=".
    if (eq != std::string_view::npos && Unescape(pair.substr(0, eq), true) == "secret") {
      out.append(pair.substr(0, eq + 1));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

void LogAccess(const Request& req, int status, uint64_t size) {
  std::string host = req.remote_addr;
  // Cuts at the last colon, as an IPv6 host has colons of its own: "[::1]:5000" becomes "[::1]".
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  std::string line = fmt::format("{} - - [{}] \"{} {} {}\" {} {}\n", host, when, req.method,
                                 RedactTarget(req.target), req.proto, status, size);
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace bolvind::httpwire
