// Client: the HTTP client that every part of the system uses. It sends a
// request through its Transport and follows redirects itself.
//
//   auto client = timeout::NewClient(30 * core::kSecond, 60 * core::kSecond);
//   timeout::Response resp = client->Do({.URL = url});
//   std::string text = core::io::ReadAllString(*resp.Body);
//
// Thread safety: Do may be called from many threads at once. SetTransport
// and SetCheckRedirect are meant for start-up but are safe at any time
// (requests already started keep what they began with).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"
#include "webrig/timeout/http.h"

namespace webrig::timeout {

// Called before each redirect is followed, with the request about to be
// made (which it may change) and the requests already made in the chain,
// the first one first. Throwing a core::Error refuses the redirect: Do
// then fails with that error around the redirect's address.
using CheckRedirectFunc = std::function<void(Request& next, const std::vector<Request>& via)>;

// The default policy: refuses with "stopped after 10 redirects" once 10
// requests were made, and "refusing redirect from https to http".
void DefaultCheckRedirect(Request& next, const std::vector<Request>& via);

class Client {
 public:
  // REQUIRES: transport != nullptr.
  explicit Client(std::shared_ptr<Transport> transport);

  // Sends `req` and follows redirects (301, 302, 303, 307, 308 with a
  // Location). A 301, 302 or 303 continues as a GET without body (HEAD
  // stays HEAD); a 307 or 308 keeps method and body, and is not followed
  // (the redirect response is returned) when the body cannot be sent again
  // (a BodyReader without GetBody). Each redirected request carries the
  // first request's headers (Authorization and cookies only while scheme,
  // host and port are the first request's) and a Referer with the previous
  // address; then the redirect check runs.
  // Returns the last response whatever its status; the caller reads and
  // closes its body. Throws the transport's or the check's error wrapped
  // as a neterr::RequestError: "Get \"<url without query>\": <cause>".
  Response Do(Request req) const;

  // Do of a GET for `url`.
  Response Get(std::string url, core::Context ctx = core::Context()) const;

  std::shared_ptr<Transport> GetTransport() const;
  // REQUIRES: transport != nullptr.
  void SetTransport(std::shared_ptr<Transport> transport);

  // Replaces the redirect check; a null function restores the default.
  void SetCheckRedirect(CheckRedirectFunc check);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<const CheckRedirectFunc> check_redirect_;  // null: default
};

// A client over a new HTTPTransport with these time-outs (<= 0: none),
// HTTP/2 offered on TLS, and TLS verification off only when
// IgnoreCertificateErrors(). Never fails.
std::shared_ptr<Client> NewClient(core::Duration connect_timeout, core::Duration idle_timeout);

// NewClient(30 s, 60 s).
std::shared_ptr<Client> NewDefaultClient();

}  // namespace webrig::timeout
