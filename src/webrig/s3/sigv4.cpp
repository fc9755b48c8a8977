/*
 * Computes AWS signature version 4 for S3 requests. Sign sets the date, payload hash and token
 * headers, then has CanonicalRequest write the request in one normal form; StringToSign hashes
 * that text together with date and scope, and Signature keys the result with a chain of HMACs. The
 * outcome goes into the Authorization header. The same date string and region must go into each
 * step, or the parts contradict each other. The functions share no mutable state; Sign changes
 * only the request it is given.
 */
#include "webrig/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace webrig::s3 {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: 0xAF becomes "af".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because Signature feeds each result in as the next key.
std::string HMACRaw(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n) == nullptr) {
    throw core::New("s3: HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Touches only ASCII letters, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so trailing
      // blanks never reach the output; while the output is empty, leading ones are forgotten.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a '%' without two hex digits stays as it is.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: in "a%2" the '%' is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Headers left out of the signature; a change to one of them after signing does not invalidate it.
// The comparison is exact, so the name must already be in lower case.
bool Unsigned(std::string_view lower_name) {
  static constexpr std::string_view kSkip[] = {"authorization", "user-agent",        "expect",
                                               "content-length", "transfer-encoding", "connection"};
  return std::find(std::begin(kSkip), std::end(kSkip), lower_name) != std::end(kSkip);
}

struct URLParts {
  std::string host, path, query;
};

URLParts Split(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    // The query is cut from the message, which keeps upload ids and other parameters out of the
    // error text.
    throw core::Errorf("s3: not an absolute URL: {}", url.substr(0, url.find('?')));
  }
  std::string_view rest = url.substr(scheme + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A '?' may follow the host directly, without a path; the path then stays empty and
  // CanonicalRequest uses "/".
  size_t slash = rest.find_first_of("/?");
  URLParts p;
  p.host = Lower(rest.substr(0, slash));
  if (slash == std::string_view::npos) return p;
  rest = rest.substr(slash);
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

// Brings equivalent spellings of a query to one form: "b=2&a" becomes "a=&b=2", and "uploads"
// becomes "uploads=". Empty items, as in "a=1&&b=2", are skipped.
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // Decoding first keeps an already escaped value from being escaped twice: "%2f" becomes "/"
    // and then "%2F", not "%252f".
    params.emplace_back(URIEncode(Decode(k), false), URIEncode(Decode(v), false));
  }
  // Sorted after encoding, by name and then by value, so repeated names have a fixed order too.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace

// Gives 64 lower-case hex digits, also for empty data, which has a digest of its own.
std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw core::New("s3: SHA-256 failed");
  }
  return Hex(md, n);
}

std::string AmzDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. For 0 seconds the result is "19700101T000000Z", in
  // UTC whatever the local time zone.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index before
    // the digit table; as unsigned it gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string CanonicalRequest(const timeout::Request& req, std::string_view payload_hash,
                             std::string* signed_headers) {
  URLParts url = Split(req.URL);
  std::vector<std::pair<std::string, std::string>> headers;
  // Host is taken from the URL, and a Host field among the headers is skipped below, so it is
  // listed exactly once.
  headers.emplace_back("host", url.host);
  for (const auto& field : req.Headers.Fields()) {
    std::string name = Lower(field.Name);
    if (name == "host" || Unsigned(name)) continue;
    std::string value;
    for (const auto& v : field.Values) {
      if (!value.empty()) value += ',';
      value += TrimValue(v);
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  // Makes the text independent of the order in which headers were set. The loop below builds the
  // name list from the same sorted sequence, so both agree.
  std::sort(headers.begin(), headers.end());

  // Decoded and encoded again like the query, but with '/' kept: "/a%20b/c" stays "/a%20b/c".
  std::string path = url.path.empty() ? "/" : URIEncode(Decode(url.path), true);
  std::string out = fmt::format("{}\n{}\n{}\n", req.Method, path, CanonicalQuery(url.query));
  std::string names;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
    if (!names.empty()) names += ';';
    names += name;
  }
  // Each header line has its own line end, so this one adds the empty line between the headers and
  // the list of their names.
  out += '\n';
  out += names;
  out += '\n';
  out += payload_hash;
  if (signed_headers != nullptr) *signed_headers = std::move(names);
  return out;
}

// Uses only the day of the date: "19700101T000000Z" in eu-west-3 gives
// "19700101/eu-west-3/s3/aws4_request".
std::string CredentialScope(std::string_view amz_date, std::string_view region) {
  return fmt::format("{}/{}/s3/aws4_request", amz_date.substr(0, 8), region);
}

std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, CredentialScope(amz_date, region),
                     SHA256Hex(canonical_request));
}

std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view string_to_sign) {
  // The key is narrowed step by step to day, region, service and the closing word, the same four
  // values as in CredentialScope. A different day or region there would yield a signature that
  // does not match.
  std::string key = HMACRaw("AWS4" + std::string(secret), amz_date.substr(0, 8));
  key = HMACRaw(key, region);
  key = HMACRaw(key, "s3");
  key = HMACRaw(key, "aws4_request");
  std::string sig = HMACRaw(key, string_to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

void Sign(timeout::Request& req, const Credentials& creds, std::string_view region,
          std::string_view payload_hash, int64_t unix_seconds) {
  std::string date = AmzDate(unix_seconds);
  // Together with the Set calls below this lets a request be signed again: no value of an earlier
  // signature survives, not even a token when the new credentials have none.
  req.Headers.Del("Authorization");
  req.Headers.Set("x-amz-date", date);
  req.Headers.Set("x-amz-content-sha256", payload_hash);
  if (creds.SessionToken.empty()) {
    req.Headers.Del("x-amz-security-token");
  } else {
    req.Headers.Set("x-amz-security-token", creds.SessionToken);
  }
  std::string names;
  // Must come after the x-amz headers are set, since it covers the headers present at this moment;
  // a signed header changed later would no longer match.
  std::string canonical = CanonicalRequest(req, payload_hash, &names);
  std::string sig = Signature(creds.SecretAccessKey, date, region, StringToSign(date, region, canonical));
  req.Headers.Set("Authorization",
                  fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                              creds.AccessKeyID, CredentialScope(date, region), names, sig));
}

}  // namespace webrig::s3
