// Client: the client of the service's web API.
//
// One client per API key. Every request waits once for the process-wide
// request limiter (8 per second, bursts of 20), carries the raw key in
// `Authorization`, `Accept: application/vnd.tovik.v2`, the accepted language
// and the user agent, and is tried again only after a 503 reply or a TLS
// handshake time-out, after each delay of RetryPatterns plus 0-999 ms and a
// last 1 ms (six tries by default); every other failure is answered at once.
// Replies are decoded by ParseAPIResponse (response.h).
//
//   auto client = vestapi::ClientWithKey(key);
//   client->SetServer("https://api.example.com/");
//   vestapi::GetProfileResponse r = client->GetProfile();
//
// The endpoint operations are inherited from the call groups of
// catalogue.h, builds.h, quarn.h and storage.h.
//
// Secrets: Key is never printed, logged or put into an error; URLs that
// carry it as "api_key" are shown only through RedactURL (redact.h).
//
// Thread safety: a Client may be used by several threads at once as long as
// nobody changes its fields meanwhile (set them before sharing it).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/builds.h"
#include "vestapi/catalogue.h"
#include "vestapi/query.h"
#include "vestapi/quarn.h"
#include "vestapi/storage.h"
#include "webrig/timeout/http.h"

namespace webrig::timeout {
class Client;
}  // namespace webrig::timeout
namespace webrig::rate {
class Limiter;
}  // namespace webrig::rate

namespace vestapi {

// The built-in base address of ClientWithKey (callers set the configured one).
inline constexpr std::string_view kDefaultBaseURL = "https://api.vestoria.example";
// The media type every request accepts.
inline constexpr std::string_view kAcceptMediaType = "application/vnd.tovik.v2";

// The delays between tries: 1, 2, 4, 8 and 16 s.
std::vector<core::Duration> DefaultRetryPatterns();

// The one limiter shared by every client of the process (8/s, burst 20),
// made on first use. Thread-safe.
std::shared_ptr<webrig::rate::Limiter> DefaultRateLimiter();

class Client : public CatalogueCalls, public BuildCalls, public QuarnCalls, public StorageCalls {
 public:
  // An empty client: set at least HTTPClient and BaseURL, or use
  // ClientWithKey.
  Client() = default;

  std::string Key;  // the API key (secret)
  std::shared_ptr<webrig::timeout::Client> HTTPClient;  // shared, performs every try
  std::string BaseURL;  // every path is joined to it
  std::vector<core::Duration> RetryPatterns;
  std::string UserAgent;
  std::string AcceptedLanguage;
  std::shared_ptr<webrig::rate::Limiter> Limiter;  // shared, waited for once per request
  // Sleeps between tries; null means the system clock. Tests put a clock
  // here whose Sleep records the delays instead of waiting.
  std::shared_ptr<core::Clock> Clock;

  // Sets BaseURL; returns this client.
  Client& SetServer(std::string base_url);

  // --- raw requests: the caller reads and closes the body ---

  // Waits for the limiter (first for another thread's LimiterPriority,
  // priority.h), sets the headers, sends with the retry rule.
  // Returns the last response (a 503 after the last try, body unread).
  // Throws the transport's error (named by method and URL without query),
  // at once unless it is a TLS handshake time-out; or the request
  // context's error when it ends during a sleep.
  webrig::timeout::Response Do(webrig::timeout::Request req) const;
  // A GET without body, then Do.
  webrig::timeout::Response Get(std::string url) const;
  // A POST or PUT whose body is EncodeForm(values) with Content-Type
  // "application/x-www-form-urlencoded", then Do.
  webrig::timeout::Response PostForm(std::string url, const Values& values) const;
  webrig::timeout::Response PutForm(std::string url, const Values& values) const;

  // --- requests with decoded replies: fill *result or throw ---
  // The raw request, then ParseAPIResponse. Throws the transport's or the
  // parse's error (APIError for the service's "errors").
  void GetResponse(std::string url, const core::record::RecordDesc& desc, void* result) const;
  void PostFormResponse(std::string url, const Values& values, const core::record::RecordDesc& desc,
                        void* result) const;
  void PutFormResponse(std::string url, const Values& values, const core::record::RecordDesc& desc,
                       void* result) const;
  template <core::record::Described T>
  void GetResponse(std::string url, T* result) const {
    GetResponse(std::move(url), core::record::Describe<T>(), result);
  }
  template <core::record::Described T>
  void PostFormResponse(std::string url, const Values& values, T* result) const {
    PostFormResponse(std::move(url), values, core::record::Describe<T>(), result);
  }
  template <core::record::Described T>
  void PutFormResponse(std::string url, const Values& values, T* result) const {
    PutFormResponse(std::move(url), values, core::record::Describe<T>(), result);
  }

  // --- paths ---

  // BaseURL and `path` stripped of leading and trailing "/" and joined by
  // one "/", then "?" and EncodeForm(values) when there are values. The
  // path is used as given: escape what goes into it with PathSegment
  // (query.h) or build it with NewQuery. Never fails.
  std::string MakeValuesPath(const Values& values, std::string_view path) const;
  std::string MakePath(std::string_view path) const { return MakeValuesPath({}, path); }

  // A query on this client for the finished `path`. The client must outlive it.
  Query NewQuery(std::string path) const { return Query(*this, std::move(path)); }
};

// A client with `key`, its own timeout client (30 s connect, 60 s idle),
// DefaultRetryPatterns(), UserAgent "vestapi", AcceptedLanguage "*", the
// shared limiter and kDefaultBaseURL. Never fails.
std::shared_ptr<Client> ClientWithKey(std::string key);

}  // namespace vestapi
