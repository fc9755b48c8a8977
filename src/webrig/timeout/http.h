// Requests, responses and the transport seam of the HTTP client.
//
// A Transport makes one HTTP exchange (no redirects); a Client (client.h)
// follows redirects over a Transport. HTTPTransport (transport.h) is the
// real one; wrappers (the command context's user-agent setter) forward to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/io/io.h"
#include "webrig/timeout/header.h"

namespace webrig::timeout {

struct Request {
  std::string Method = "GET";
  // An absolute http or https URL.
  std::string URL{};
  Header Headers{};

  // The body, when BodyReader is null. Methods POST, PUT and PATCH always
  // send a body (Content-Length: 0 when empty); others only a non-empty one.
  std::string Body{};
  // A streamed body, read on the transport's own thread while the request
  // goes out (so the caller must not use it meanwhile); shared so that it
  // lives as long as the exchange.
  std::shared_ptr<core::io::Reader> BodyReader{};
  // The length of BodyReader; -1 when unknown (sent chunked over HTTP/1.1).
  int64_t ContentLength = -1;
  // A fresh reader over the same body, so that a 307 or 308 redirect can
  // send it again; without it such a redirect is not followed.
  std::function<std::shared_ptr<core::io::Reader>()> GetBody{};

  // Cancels the exchange when it ends: the request, or a later body read,
  // fails with its Err().
  core::Context Ctx{};

  bool HasBody() const { return BodyReader != nullptr || !Body.empty(); }
};

// A request with a form body: Content-Type
// "application/x-www-form-urlencoded" and `encoded_form` (see form.h).
Request NewFormRequest(std::string method, std::string url, std::string encoded_form);

struct Response {
  int StatusCode = 0;
  // "200 OK": the code and the reason phrase (the standard one when the
  // server sent none, as HTTP/2 servers do).
  std::string Status{};
  std::string Reason{};
  std::string Proto{};  // "HTTP/1.1", "HTTP/2", ...
  Header Headers{};
  // From Content-Length; -1 when unknown.
  int64_t ContentLength = -1;
  // The URL this response answers: after redirects, the last one.
  std::string URL{};

  // The body, pulled from the network as it is read. Read throws the
  // transfer's error (core::ErrUnexpectedEOF() for a body cut short, the
  // idle error, the request context's error); Close ends the exchange early
  // (the connection is then dropped, unless the body was complete). Closing
  // twice is harmless; destroying the body closes it. Never null in a
  // response handed out by a transport or client. Thread safety: one reader
  // at a time; Close may come from any thread.
  std::unique_ptr<core::io::ReadCloser> Body{};

  // Body->Close(), when there is a body.
  void Close() {
    if (Body) Body->Close();
  }
};

// The standard reason phrase of an HTTP status code ("Not Found"); empty
// for an unknown code.
std::string StatusText(int code);

// Thread safety: implementations are used by many threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange: sends `req` and returns once the response's header has
  // arrived (whatever its status: 4xx and 5xx are responses, not errors).
  // Throws core::Error when no response came (dial failures, the simulated
  // offline mode, time-outs, cancellation); see transport.h.
  virtual Response RoundTrip(const Request& req) = 0;
};

}  // namespace webrig::timeout
