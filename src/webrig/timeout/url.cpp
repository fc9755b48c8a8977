#include <curl/curl.h>

#include <memory>

#include "core/error.h"
#include "webrig/timeout/curl_api_impl.h"
#include "webrig/timeout/url_impl.h"

namespace webrig::timeout::detail {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string CutQuery(std::string_view url) {
  size_t q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

// RedactURL's form of a text that could not be parsed: cut at the query,
// and without what looks like user information ("scheme://user:pw@").
std::string RedactText(std::string_view url) {
  std::string out = CutQuery(url);
  size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  size_t at = out.rfind('@', out.find('/', start));
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

// Throws when libcurl cannot be loaded.
URLHandle Parse(const std::string& url) {
  const CurlApi& curl = Curl();
  URLHandle u(curl.url());
  if (!u) throw core::New("url: out of memory");
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw core::Errorf("parse \"{}\": {}", CutQuery(url), curl.url_strerror(rc));
  return u;
}

// The parsed `url`, or null when it does not parse or libcurl cannot be
// loaded. Never throws.
URLHandle TryParse(const std::string& url) {
  const CurlApi* curl = TryCurl();
  if (curl == nullptr) return nullptr;
  URLHandle u(curl->url());
  if (!u || curl->url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

// REQUIRES: libcurl is loaded (u was made by it).
std::string Part(CURLU* u, CURLUPart part) {
  const CurlApi& curl = Curl();
  char* value = nullptr;
  if (curl.url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl.free(value);
  return out;
}

std::string Print(CURLU* u) { return Part(u, CURLUPART_URL); }

// Drops `parts` from u. REQUIRES: as Part.
void Clear(CURLU* u, std::initializer_list<CURLUPart> parts) {
  for (CURLUPart part : parts) Curl().url_set(u, part, nullptr, 0);
}

}  // namespace

ParsedURL ParseURL(const std::string& url) {
  URLHandle u = Parse(url);
  ParsedURL out;
  out.scheme = Part(u.get(), CURLUPART_SCHEME);
  out.host = Part(u.get(), CURLUPART_HOST);
  out.port = Part(u.get(), CURLUPART_PORT);
  return out;
}

std::string ResolveReference(const std::string& base, const std::string& ref) {
  URLHandle u = Parse(base);
  const CurlApi& curl = Curl();
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw core::Errorf("parse \"{}\": {}", CutQuery(ref), curl.url_strerror(rc));
  return Print(u.get());
}

std::string RedactURL(const std::string& url) {
  URLHandle u = TryParse(url);
  if (!u) return RedactText(url);
  Clear(u.get(), {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT});
  std::string out = Print(u.get());
  return out.empty() ? RedactText(url) : out;
}

std::string RefererForm(const std::string& url) {
  URLHandle u = TryParse(url);
  if (!u) return url;
  Clear(u.get(), {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT});
  return Print(u.get());
}

}  // namespace webrig::timeout::detail
