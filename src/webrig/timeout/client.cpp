#include "webrig/timeout/client.h"

#include <cassert>

#include "webrig/neterr/neterr.h"
#include "webrig/timeout/throttle.h"
#include "webrig/timeout/transport.h"
#include "webrig/timeout/url_impl.h"

namespace webrig::timeout {

namespace {

// "GET" -> "Get", as the request error names the method.
std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = char(op[i] - 'A' + 'a');
  }
  return op;
}

core::Error RequestErr(std::string_view method, const std::string& url, const core::Error& cause) {
  std::string op = MethodOp(method);
  std::string shown = detail::RedactURL(url);
  core::Error wrapped = core::Wrapf(cause, "{} \"{}\"", op, shown);
  return wrapped.WithPayload(neterr::RequestError{std::move(op), std::move(shown)});
}

// Scheme, host and port of a URL ("" when it does not parse); the port is
// the scheme's default when none is written.
std::string OriginOf(const std::string& url) {
  try {
    detail::ParsedURL u = detail::ParseURL(url);
    for (char& c : u.host) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (u.port.empty()) u.port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
    return u.scheme + "://" + u.host + ":" + u.port;
  } catch (const core::Error&) {
    return "";
  }
}

// Credentials follow a redirect only back to the scheme, host and port of
// the first request: a subdomain or another port may be someone else's.
bool KeepsCredentials(const std::string& initial, const std::string& dest) {
  const std::string origin = OriginOf(initial);
  return !origin.empty() && origin == OriginOf(dest);
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

void DefaultCheckRedirect(Request& next, const std::vector<Request>& via) {
  if (via.size() >= 10) throw core::New("stopped after 10 redirects");
  // Leaving TLS would send the rest of the chain in clear.
  if (!via.empty() && detail::ParseURL(via.back().URL).scheme == "https" &&
      detail::ParseURL(next.URL).scheme == "http") {
    throw core::New("refusing redirect from https to http");
  }
}

Client::Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {
  assert(transport_ != nullptr);
}

std::shared_ptr<Transport> Client::GetTransport() const {
  std::lock_guard lock(mu_);
  return transport_;
}

void Client::SetTransport(std::shared_ptr<Transport> transport) {
  assert(transport != nullptr);
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}

void Client::SetCheckRedirect(CheckRedirectFunc check) {
  std::lock_guard lock(mu_);
  check_redirect_ = check ? std::make_shared<const CheckRedirectFunc>(std::move(check)) : nullptr;
}

Response Client::Get(std::string url, core::Context ctx) const {
  Request req;
  req.URL = std::move(url);
  req.Ctx = std::move(ctx);
  return Do(std::move(req));
}

Response Client::Do(Request req) const {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<const CheckRedirectFunc> check;
  {
    std::lock_guard lock(mu_);
    transport = transport_;
    check = check_redirect_;
  }

  const std::string first_method = req.Method;
  std::vector<Request> via;  // requests made so far, the first one first
  Request current = std::move(req);
  for (;;) {
    Response resp;
    try {
      resp = transport->RoundTrip(current);
    } catch (const core::Error& e) {
      throw RequestErr(first_method, current.URL, e);
    }
    const int code = resp.StatusCode;
    if (!IsRedirect(code)) return resp;
    const std::string location = resp.Headers.Get("Location");
    if (location.empty()) return resp;

    // 301, 302 and 303 continue without the body, as a GET unless HEAD;
    // 307 and 308 send the same request again, which needs the body again.
    std::string method = current.Method;
    const bool keep_body = code == 307 || code == 308;
    if (!keep_body && method != "GET" && method != "HEAD") method = "GET";
    const Request& initial = via.empty() ? current : via.front();
    if (keep_body && initial.BodyReader && !initial.GetBody) return resp;

    std::string next_url;
    try {
      next_url = detail::ResolveReference(current.URL, location);
    } catch (const core::Error& e) {
      resp.Close();
      throw RequestErr(first_method, current.URL,
                       core::Errorf("failed to parse Location header \"{}\": {}", detail::RedactURL(location), e));
    }
    resp.Close();
    via.push_back(std::move(current));
    const Request& first = via.front();
    const Request& last = via.back();

    Request next;
    next.Method = std::move(method);
    next.URL = next_url;
    next.Ctx = first.Ctx;
    if (keep_body) {
      if (first.BodyReader) {
        try {
          next.BodyReader = first.GetBody();
        } catch (const core::Error& e) {
          throw RequestErr(first_method, next_url, e);
        }
        next.ContentLength = first.ContentLength;
        next.GetBody = first.GetBody;
      } else {
        next.Body = first.Body;
      }
    }
    next.Headers = first.Headers;
    if (!KeepsCredentials(first.URL, next_url)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Headers.Del(name);
    }
    const bool downgrade = detail::ParseURL(last.URL).scheme == "https" && detail::ParseURL(next_url).scheme == "http";
    if (!downgrade && next.Headers.Get("Referer").empty()) next.Headers.Set("Referer", detail::RefererForm(last.URL));

    try {
      if (check) {
        (*check)(next, via);
      } else {
        DefaultCheckRedirect(next, via);
      }
    } catch (const core::Error& e) {
      throw RequestErr(first_method, next_url, e);
    }
    current = std::move(next);
  }
}

std::shared_ptr<Client> NewClient(core::Duration connect_timeout, core::Duration idle_timeout) {
  auto transport = std::make_shared<HTTPTransport>(connect_timeout, idle_timeout);
  transport->SetTLSConfig(TLSConfig{.InsecureSkipVerify = IgnoreCertificateErrors()});
  return std::make_shared<Client>(std::move(transport));
}

std::shared_ptr<Client> NewDefaultClient() { return NewClient(core::kSecond * 30, core::kSecond * 60); }

}  // namespace webrig::timeout
