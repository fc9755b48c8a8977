// The web API client core: construction, headers, the limiter, the retry
// rule and the request dump.
#include "vestapi/client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "vestapi/dump_impl.h"
#include "vestapi/priority.h"
#include "vestapi/redact.h"
#include "vestapi/response.h"
#include "webrig/rate/rate.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/form.h"

namespace vestapi {

namespace detail {
namespace {

std::atomic<int>& DumpState() {
  // -1: not read from the environment yet.
  static std::atomic<int> state{-1};
  return state;
}

}  // namespace

bool DumpAPICalls() {
  int s = DumpState().load(std::memory_order_relaxed);
  // A negative state means the environment has not been read. Several threads may get here
  // together, and each then works out its own answer from getenv.
  if (s < 0) {
    const char* v = std::getenv("VESTAPI_DEBUG");
    int on = (v != nullptr && std::strcmp(v, "1") == 0) ? 1 : 0;
    int expected = -1;
    // The exchange succeeds only while the state is still -1, so a SetDumpAPICalls that ran since
    // the load above keeps its value. The load below then picks up whichever value won.
    DumpState().compare_exchange_strong(expected, on);
    s = DumpState().load();
  }
  return s == 1;
}

void SetDumpAPICalls(bool on) { DumpState().store(on ? 1 : 0); }
void RereadDumpAPICalls() { DumpState().store(-1); }

void WriteDump(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace detail

std::vector<core::Duration> DefaultRetryPatterns() {
  return {core::kSecond, core::kSecond * 2, core::kSecond * 4, core::kSecond * 8, core::kSecond * 16};
}

std::shared_ptr<webrig::rate::Limiter> DefaultRateLimiter() {
  static std::once_flag once;
  static std::shared_ptr<webrig::rate::Limiter> limiter;
  // Threads that arrive during the first call wait here until the limiter is set, so none of them
  // returns a null pointer.
  std::call_once(once, [] { limiter = webrig::rate::NewLimiter(8, 20); });
  return limiter;
}

std::shared_ptr<Client> ClientWithKey(std::string key) {
  // Clock stays null, which makes Do sleep on the system clock.
  auto c = std::make_shared<Client>();
  c->Key = std::move(key);
  c->HTTPClient = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  c->BaseURL = std::string(kDefaultBaseURL);
  c->RetryPatterns = DefaultRetryPatterns();
  c->UserAgent = "vestapi";
  c->AcceptedLanguage = "*";
  c->Limiter = DefaultRateLimiter();
  return c;
}

Client& Client::SetServer(std::string base_url) {
  BaseURL = std::move(base_url);
  return *this;
}

namespace {

void DumpRequest(const webrig::timeout::Request& req) {
  std::string out = fmt::format("[request] {} {}\n", req.Method, RedactURL(req.URL));
  for (const auto& f : req.Headers.Fields()) {
    // Header names are compared without regard to case, so "authorization" is masked too. Other
    // values still go through RedactURL.
    bool secret = strcasecmp(f.Name.c_str(), "Authorization") == 0;
    for (const auto& v : f.Values) {
      out += fmt::format("[request] {}: {}\n", f.Name, secret ? std::string(kRedacted) : RedactURL(v));
    }
  }
  detail::WriteDump(out);
}

// The match is on the error text alone: "http: TLS handshake timeout" counts, while an error
// worded differently ends Do at once.
bool IsHandshakeTimeout(const core::Error& e) { return std::strstr(e.what(), "TLS handshake timeout") != nullptr; }

}  // namespace

webrig::timeout::Response Client::Do(webrig::timeout::Request req) const {
  // Checked before the limiter, so a client that cannot send uses up no turn.
  if (!HTTPClient) throw core::New("vestapi: client has no HTTP client");
  if (Limiter) {
    // The priority wait comes first, so a thread held back there has not yet taken a turn from the
    // limiter. Both waits stand outside the retry loop, and later tries do not repeat them.
    detail::WaitForPriority();
    Limiter->Wait();
  }

  req.Headers.Add("Authorization", Key);
  req.Headers.Set("User-Agent", UserAgent);
  req.Headers.Set("Accept-Language", AcceptedLanguage);
  req.Headers.Set("Accept", kAcceptMediaType);
  if (detail::DumpAPICalls()) DumpRequest(req);

  std::vector<core::Duration> schedule = RetryPatterns;
  // The loop makes one try per entry, so this extra entry adds the last try: five patterns give
  // six tries, and empty RetryPatterns still give one.
  schedule.push_back(core::kMillisecond);
  std::shared_ptr<core::Clock> clock = Clock ? Clock : core::SystemClock();

  // The final try either returns, throws, or sets one of these two. After the loop, an empty
  // `last` therefore means that last_error is set.
  std::optional<webrig::timeout::Response> last;
  std::optional<core::Error> last_error;
  for (size_t i = 0; i < schedule.size(); ++i) {
    const bool final_try = i + 1 == schedule.size();
    try {
      // The request is passed without a move because a later try sends it again.
      webrig::timeout::Response resp = HTTPClient->Do(req);
      if (resp.StatusCode != 503) return resp;
      if (final_try) {
        last = std::move(resp);  // handed on with its body unread
      } else {
        resp.Close();  // another try follows: this reply goes unread
      }
    } catch (const core::Error& e) {
      if (!IsHandshakeTimeout(e)) throw;
      last_error = e;
    }
    // With the default patterns the first pause lies between 1000 and 1999 ms. The final try is
    // followed by a pause as well, of 1 to 1000 ms, before its result is handed on.
    core::Duration delay = schedule[i] + core::kMillisecond * core::RandomIntn(1000);
    if (!clock->Sleep(req.Ctx, delay)) {
      // A reply is kept here only after the final try. The throw below means the caller never
      // receives it, so it has to be closed now.
      if (last) last->Close();
      if (auto err = req.Ctx.Err()) throw *err;
      throw core::New("vestapi: retry sleep interrupted");
    }
  }
  // A 503 on the final try wins over a handshake error remembered from an earlier one.
  if (last) return std::move(*last);
  throw *last_error;
}

webrig::timeout::Response Client::Get(std::string url) const {
  webrig::timeout::Request req;
  req.Method = "GET";
  req.URL = std::move(url);
  return Do(std::move(req));
}

webrig::timeout::Response Client::PostForm(std::string url, const Values& values) const {
  return Do(webrig::timeout::NewFormRequest("POST", std::move(url), webrig::timeout::EncodeForm(values)));
}

webrig::timeout::Response Client::PutForm(std::string url, const Values& values) const {
  return Do(webrig::timeout::NewFormRequest("PUT", std::move(url), webrig::timeout::EncodeForm(values)));
}

namespace {

// The error of a failed request with this point's stack added; the text
// stays that of the cause.
[[noreturn]] void Rethrow(const core::Error& e) { throw core::WithCause(e.what(), e); }

}  // namespace

// The pointer is untyped, so `desc` must describe the very type that `result` points to; the
// template overloads in the header pair the two.
void Client::GetResponse(std::string url, const core::record::RecordDesc& desc, void* result) const {
  try {
    webrig::timeout::Response resp = Get(std::move(url));
    ParseAPIResponse(desc, result, resp);
  } catch (const core::Error& e) {
    Rethrow(e);
  }
}

void Client::PostFormResponse(std::string url, const Values& values, const core::record::RecordDesc& desc,
                              void* result) const {
  try {
    webrig::timeout::Response resp = PostForm(std::move(url), values);
    ParseAPIResponse(desc, result, resp);
  } catch (const core::Error& e) {
    Rethrow(e);
  }
}

void Client::PutFormResponse(std::string url, const Values& values, const core::record::RecordDesc& desc,
                             void* result) const {
  try {
    webrig::timeout::Response resp = PutForm(std::move(url), values);
    ParseAPIResponse(desc, result, resp);
  } catch (const core::Error& e) {
    Rethrow(e);
  }
}

namespace {

// The result is a view into the caller's characters and must not outlive them. Text made of
// slashes alone becomes empty.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Client::MakeValuesPath(const Values& values, std::string_view path) const {
  std::string url(TrimSlashes(BaseURL));
  url += '/';
  url += TrimSlashes(path);
  // The "?" is added without looking at the path, so a path passed together with values must not
  // carry a query of its own.
  if (!values.empty()) {
    url += '?';
    url += webrig::timeout::EncodeForm(values);
  }
  return url;
}

}  // namespace vestapi
