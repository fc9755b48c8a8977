/*
 * Sends an HTTP request through a libcurl easy handle and returns the response once its headers
 * are in, while the body may still be arriving. RoundTrip checks the request, copies the settings
 * under their lock, sets up a Transfer with its options and callbacks, and submits it to an Engine
 * made on the first request. After that, caller and engine meet in the Transfer, under its mutex
 * and condition variable: RoundTrip waits there for the headers, CurlBody for data. The options
 * must therefore be complete before Submit. Closing a body early asks the engine to end the
 * transfer.
 */
#include "webrig/timeout/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "webrig/timeout/curl_api_impl.h"
#include "webrig/timeout/engine_impl.h"
#include "webrig/timeout/url_impl.h"

namespace webrig::timeout {

namespace {

constexpr long kBufferSize = 262144;
constexpr long kMinThrottledBufferSize = 1024;
constexpr long kTCPKeepAliveSeconds = 15;

// "Connection closed" for reads after Close.
const core::Error& ErrBodyClosed() {
  // Never freed, so a read late in the process's exit still finds it.
  static const core::Error* err = new core::Error(core::Sentinel("http: read on closed response body"));
  return *err;
}

// The upper-case name wins. A variable set to nothing counts as unset, so an empty HTTP_PROXY lets
// http_proxy decide.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar((unsigned char)c); });
}

// A line break would end the header line early and let the value add lines of its own; a NUL would
// cut the C string handed to curl. Other bytes pass.
bool IsValidFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Decides by the text alone, without a name lookup, whether RoundTrip leaves out the proxy.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Options that take a long: an int through the variadic call would be read wrongly.
void SetOpt(const detail::CurlApi& curl, CURL* easy, CURLoption opt, long value) { curl.easy_setopt(easy, opt, value); }

// The reading end of a Transfer. Sharing ownership of the engine keeps it alive while a body is
// open, even when the transport is gone.
class CurlBody final : public core::io::ReadCloser {
 public:
  CurlBody(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
      : engine_(std::move(engine)), t_(std::move(transfer)) {}
  ~CurlBody() override { Close(); }

  size_t Read(core::io::ByteSpan buf) override {
    if (buf.empty()) return 0;
    bool ask_for_more = false;
    size_t n = 0;
    {
      std::unique_lock lock(t_->mu);
      // Only an empty queue allows the direct path; with bytes still queued, a chunk written
      // straight into buf would overtake them.
      if (!t_->closed && t_->data.Size() == 0 && !t_->finished) {
        // Nothing queued: let the next chunk land in buf itself.
        t_->direct = buf.data();
        t_->direct_size = buf.size();
        t_->direct_got = 0;
        t_->reader_waiting = true;
        while (!t_->closed && t_->direct_got == 0 && t_->data.Size() == 0 && !t_->finished) t_->cv.wait(lock);
        t_->reader_waiting = false;
        // Withdrawn under the same lock before returning: buf belongs to the caller, and a later
        // chunk must not be written there.
        t_->direct = nullptr;
        n = std::exchange(t_->direct_got, 0);
      }
      if (t_->closed) throw ErrBodyClosed();
      // These bytes came when the queue was empty, so they go out first; anything queued since
      // waits for the next Read.
      if (n > 0) return n;
      // An error shows only after the queue is drained, so a body cut short first yields the bytes
      // that did arrive and then throws. A return of 0 for a non-empty buf means the body ended
      // without error.
      if (t_->data.Size() == 0) {
        if (t_->error) throw *t_->error;
        return 0;
      }
      n = t_->data.Pop(buf.data(), buf.size());
      // A paused transfer is resumed only once the queue is down to half its cap, not after each
      // small read. The flag keeps further reads from asking again in the meantime.
      if (t_->full && !t_->unpause_requested && t_->data.Size() <= detail::kBodyBufferCap / 2) {
        t_->unpause_requested = true;
        ask_for_more = true;
      }
    }
    // Done after the lock is released, so the engine is never entered from here with the
    // transfer's mutex held.
    if (ask_for_more) engine_->RequestUnpause(t_);
    return n;
  }

  // May be called again, as the destructor does after an explicit Close. A Read blocked in another
  // thread is woken and throws ErrBodyClosed. Only an unfinished transfer needs the engine to stop
  // it.
  void Close() override {
    bool stop = false;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      t_->data.Clear();
      stop = !t_->finished;
    }
    t_->cv.notify_all();
    if (stop) engine_->RequestClose(t_);
  }

 private:
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> t_;
};

}  // namespace

struct HTTPTransport::Settings {
  // Guards the fields below it up to the engine's own lock. Only tls changes after construction.
  mutable std::mutex mu;
  TLSConfig tls;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  std::mutex engine_mu;  // guards engine_
};

HTTPTransport::HTTPTransport(core::Duration connect_timeout, core::Duration idle_timeout)
    : connect_timeout_(connect_timeout), idle_timeout_(idle_timeout), settings_(std::make_unique<Settings>()) {
  // Nothing of libcurl here: transports are made at start-up, also for
  // commands that never send a request.
  settings_->http_proxy = Env("HTTP_PROXY", "http_proxy");
  settings_->https_proxy = Env("HTTPS_PROXY", "https_proxy");
  // The environment is read once, here; later changes to it do not reach this transport.
  settings_->no_proxy = Env("NO_PROXY", "no_proxy");
}

// With create false the result may be null. The returned pointer shares ownership, so it stays
// usable after the lock is gone.
std::shared_ptr<detail::Engine> HTTPTransport::GetEngine(bool create) {
  std::lock_guard lock(settings_->engine_mu);
  if (!engine_ && create) engine_ = std::make_shared<detail::Engine>(kMaxIdleConnections, idle_timeout_);
  return engine_;
}

HTTPTransport::~HTTPTransport() = default;

void HTTPTransport::SetTLSConfig(TLSConfig config) {
  // Applies to later requests; a RoundTrip that has already taken its copy keeps the old settings.
  std::lock_guard lock(settings_->mu);
  settings_->tls = config;
}

TLSConfig HTTPTransport::GetTLSConfig() const {
  std::lock_guard lock(settings_->mu);
  return settings_->tls;
}

void HTTPTransport::CloseIdleConnections() {
  // Before the first request there is no connection to close.
  if (std::shared_ptr<detail::Engine> engine = GetEngine(false)) engine->CloseIdleConnections();
}

namespace {

// Refuses what is no valid HTTP before anything goes out.
void CheckRequest(const Request& req, const detail::ParsedURL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    throw core::Errorf("unsupported protocol scheme \"{}\"", url.scheme);
  }
  if (!IsToken(req.Method)) throw core::Errorf("invalid method \"{}\"", req.Method);
  for (const Header::Field& f : req.Headers.Fields()) {
    if (!IsToken(f.Name)) throw core::Errorf("invalid header field name \"{}\"", f.Name);
    for (const std::string& v : f.Values) {
      if (!IsValidFieldValue(v)) throw core::Errorf("invalid header field value for \"{}\"", f.Name);
    }
  }
}

// The options every transfer has: its callbacks, no redirects or content
// decoding of curl's own, TCP keep-alive.
void SetTransferOptions(const detail::CurlApi& curl, CURL* e, detail::Transfer* t, const Request& req) {
  // curl copies the string options, but keeps the error buffer and the data pointers as they are,
  // so the Transfer must outlive its use of the handle.
  curl.easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which does not work in a program with several
  // threads.
  SetOpt(curl, e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::OnWrite);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::OnHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl.easy_setopt(e, CURLOPT_PREREQFUNCTION, &detail::OnPrereq);
  curl.easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::OnOpenSocket);
  curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  SetOpt(curl, e, CURLOPT_FOLLOWLOCATION, 0L);
  // The body is delivered as sent, still compressed if the server compressed it, so its size
  // agrees with Content-Length.
  SetOpt(curl, e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Keeps a proxy's answer to CONNECT away from OnHeader, where it could pass for the response's
  // own headers.
  SetOpt(curl, e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOpt(curl, e, CURLOPT_TCP_KEEPALIVE, 1L);
  SetOpt(curl, e, CURLOPT_TCP_KEEPIDLE, kTCPKeepAliveSeconds);
  SetOpt(curl, e, CURLOPT_TCP_KEEPINTVL, kTCPKeepAliveSeconds);
}

void SetTimeouts(const detail::CurlApi& curl, CURL* e, core::Duration connect_timeout, core::Duration idle_timeout) {
  // No time-out is as good as a very long one.
  const int64_t connect_ms = connect_timeout > core::Duration() ? connect_timeout.Milliseconds() : int64_t(LONG_MAX);
  // The lower bound matters: curl takes 0 as its own default time-out, so anything under a
  // millisecond becomes 1 ms.
  SetOpt(curl, e, CURLOPT_CONNECTTIMEOUT_MS, long(std::clamp<int64_t>(connect_ms, 1, LONG_MAX)));
  // curl counts this age in whole seconds, so it is rounded up: 1500 ms gives 2 s, and less than a
  // millisecond still gives 1 s. Without an idle time-out curl's default age applies.
  if (idle_timeout > core::Duration()) {
    // An idle connection is not reused after the idle time-out, as if it
    // had closed itself.
    SetOpt(curl, e, CURLOPT_MAXAGE_CONN, long(std::max<int64_t>(1, (idle_timeout.Milliseconds() + 999) / 1000)));
  }
}

void SetBufferSize(const detail::CurlApi& curl, CURL* e) {
  // Smaller reads under a low limit keep the throttle's debt short.
  long buffer = kBufferSize;
  const int64_t limit = ThrottlerPool().Limit();
  // A sixteenth of a second's worth per read, within bounds: 12800 bytes per second would give 800
  // and is raised to 1024, while limits from 4194304 upwards get the full buffer. The limit is
  // sampled once per request; a later change does not resize the buffer.
  if (limit != Throttle::kUnlimited) buffer = long(std::clamp<int64_t>(limit / 16, kMinThrottledBufferSize, kBufferSize));
  SetOpt(curl, e, CURLOPT_BUFFERSIZE, buffer);
}

void SetTLSAndProxy(const detail::CurlApi& curl, CURL* e, bool https, const TLSConfig& tls, const std::string& proxy,
                    const std::string& no_proxy) {
  // HTTP/2 is negotiated only within TLS and falls back to HTTP/1.1; plain http always uses
  // HTTP/1.1.
  SetOpt(curl, e, CURLOPT_HTTP_VERSION, https && !tls.ForceHTTP1 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  // One option covers the certificate chain, the other the host name; either check left on could
  // still refuse the server.
  if (tls.InsecureSkipVerify) {
    SetOpt(curl, e, CURLOPT_SSL_VERIFYPEER, 0L);
    SetOpt(curl, e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Empty: no proxy, whatever curl would read from the environment itself.
  curl.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !no_proxy.empty()) curl.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
}

// What the request sends: whether it has a body, and its length (negative
// when unknown).
struct RequestBody {
  bool upload = false;
  int64_t length = 0;
};

RequestBody SetMethodAndBody(const detail::CurlApi& curl, CURL* e, detail::Transfer* t, const Request& req) {
  const bool body_method = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  // POST, PUT and PATCH count as uploads even without a body, so that they announce a length of 0.
  const bool upload = req.HasBody() || body_method;
  int64_t length = 0;
  if (upload) {
    // A reader takes precedence over Body. Its length is whatever the caller declared; a negative
    // one leads to chunked encoding in SetHeaderLines.
    if (req.BodyReader) {
      t->body_reader = req.BodyReader;
      length = req.ContentLength;
    } else {
      t->body = req.Body;
      length = int64_t(t->body.size());
    }
    SetOpt(curl, e, CURLOPT_UPLOAD, 1L);
    curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(length));
    curl.easy_setopt(e, CURLOPT_READFUNCTION, &detail::OnRead);
    curl.easy_setopt(e, CURLOPT_READDATA, t);
    // Lets curl rewind the body when it has to send the request again, for example after a reused
    // connection turns out to be dead.
    curl.easy_setopt(e, CURLOPT_SEEKFUNCTION, &detail::OnSeek);
    curl.easy_setopt(e, CURLOPT_SEEKDATA, t);
    // An upload is a PUT to curl, so other methods need their name put in its place.
    if (req.Method != "PUT") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would not do: curl would then wait for a body that never
    // comes.
    SetOpt(curl, e, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET") {
    SetOpt(curl, e, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  return RequestBody{.upload = upload, .length = length};
}

// The request's header lines. curl's own defaults that the request did not
// ask for ("Accept: */*", "Expect: 100-continue") are switched off.
void SetHeaderLines(const detail::CurlApi& curl, CURL* e, detail::Transfer* t, const Request& req, bool upload,
                    int64_t length) {
  // curl does not copy the list, so it hangs on the Transfer, which lives as long as the request.
  auto add_line = [&](const std::string& line) { t->header_list = curl.slist_append(t->header_list, line.c_str()); };
  for (const Header::Field& f : req.Headers.Fields()) {
    // The framing comes from the upload options and the chunked line below; a caller's own copy
    // could contradict them.
    if (EqualFold(f.Name, "Content-Length") || EqualFold(f.Name, "Transfer-Encoding")) continue;
    // In curl's notation "Name;" sends a header with an empty value, while "Name:" removes one, as
    // the Accept and Expect lines below do. Repeated values each get their own line.
    for (const std::string& v : f.Values) add_line(v.empty() ? f.Name + ";" : f.Name + ": " + v);
  }
  if (!req.Headers.Has("Accept")) add_line("Accept:");
  if (!req.Headers.Has("Expect")) add_line("Expect:");
  if (upload && length < 0) add_line("Transfer-Encoding: chunked");
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
}

// The response once its final header block is in; throws the transfer's
// error when it ended before.
Response AwaitHeaders(detail::Transfer* t, const Request& req) {
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_done || t->finished; });
  // A transfer that failed after its headers still gives a response; its error then comes out of
  // the body's Read. One that ended without headers and without an error is reported as EOF.
  if (!t->headers_done) {
    core::Error err = t->error.value_or(core::ErrEOF());
    throw err;
  }
  Response resp;
  resp.StatusCode = t->status;
  resp.Proto = t->proto;
  resp.Reason = t->reason.empty() ? StatusText(t->status) : t->reason;
  resp.Status = resp.Reason.empty() ? std::to_string(t->status) : std::to_string(t->status) + " " + resp.Reason;
  resp.Headers = t->headers;
  resp.URL = req.URL;
  // What follows works on the response's own copies, so the transfer need not be held up.
  lock.unlock();

  const std::string cl = resp.Headers.Get("Content-Length");
  const bool chunked = EqualFold(resp.Headers.Get("Transfer-Encoding"), "chunked");
  if (!cl.empty() && !chunked) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // The whole value must be a number: "12" is taken, "12, 12" leaves ContentLength as it was.
    // Chunked encoding overrides any length given.
    if (end != nullptr && *end == '\0' && v >= 0) resp.ContentLength = v;
  }
  return resp;
}

}  // namespace

Response HTTPTransport::RoundTrip(const Request& req) {
  // A context already cancelled fails here, before an engine or a handle is made.
  if (std::optional<core::Error> err = req.Ctx.Err()) throw *err;
  const detail::ParsedURL url = detail::ParseURL(req.URL);
  CheckRequest(req, url);

  TLSConfig tls;
  std::string proxy;
  std::string no_proxy;
  {
    // One consistent copy, so a SetTLSConfig running at the same time cannot change the settings
    // halfway through the setup.
    std::lock_guard lock(settings_->mu);
    tls = settings_->tls;
    if (!IsLoopbackHost(url.host)) proxy = url.scheme == "https" ? settings_->https_proxy : settings_->http_proxy;
    no_proxy = settings_->no_proxy;
  }

  std::shared_ptr<detail::Engine> engine = GetEngine(true);
  const detail::CurlApi& curl = detail::Curl();
  auto t = std::make_shared<detail::Transfer>();
  t->easy = curl.easy_init();
  if (t->easy == nullptr) throw core::New("http transport: cannot create a transfer handle");
  CURL* e = t->easy;
  t->https = url.scheme == "https";

  SetTransferOptions(curl, e, t.get(), req);
  SetTimeouts(curl, e, connect_timeout_, idle_timeout_);
  SetBufferSize(curl, e);
  SetTLSAndProxy(curl, e, t->https, tls, proxy, no_proxy);
  const RequestBody body = SetMethodAndBody(curl, e, t.get(), req);
  SetHeaderLines(curl, e, t.get(), req, body.upload, body.length);

  t->ctx = req.Ctx;
  // Only sets a flag and wakes the engine, since a curl handle must not be used from two threads
  // at once. The pointers are raw because the watch is stored in the Transfer: a shared one to it
  // would keep the Transfer alive through itself.
  t->cancel_watch = core::AfterFunc(req.Ctx, [raw = t.get(), engine = engine.get()] {
    raw->cancel_requested.store(true);
    engine->Wakeup();
  });
  // The handle is the engine's from here on; this thread no longer sets options on it.
  engine->Submit(t);

  Response resp = AwaitHeaders(t.get(), req);
  // Ownership passes to the body, so the transfer goes on for as long as the caller keeps reading.
  resp.Body = std::make_unique<CurlBody>(std::move(engine), std::move(t));
  return resp;
}

// The form must already be URL-encoded; it is sent as it stands.
Request NewFormRequest(std::string method, std::string url, std::string encoded_form) {
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Body = std::move(encoded_form);
  return req;
}

// Stands in for a reason the server did not send, as HTTP/2 has none: 404 becomes "404 Not Found".
// For a code not listed the result is empty, and AwaitHeaders then uses the bare number as the
// status.
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace webrig::timeout
