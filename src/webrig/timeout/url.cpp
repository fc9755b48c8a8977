#include <curl/curl.h>

#include <memory>

#include "core/error.h"
#include "webrig/timeout/url_impl.h"

namespace webrig::timeout::detail {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string CutQuery(std::string_view url) {
  size_t q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

URLHandle Parse(const std::string& url) {
  URLHandle u(curl_url());
  if (!u) throw core::New("url: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw core::Errorf("parse \"{}\": {}", CutQuery(url), curl_url_strerror(rc));
  return u;
}

std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Print(CURLU* u) {
  char* value = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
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
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw core::Errorf("parse \"{}\": {}", CutQuery(ref), curl_url_strerror(rc));
  return Print(u.get());
}

std::string RedactURL(const std::string& url) {
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return CutQuery(url);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = Print(u.get());
  return out.empty() ? CutQuery(url) : out;
}

std::string RefererForm(const std::string& url) {
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Print(u.get());
}

}  // namespace webrig::timeout::detail
