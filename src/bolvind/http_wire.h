// The HTTP/1.1 and HTTP/2 server under the daemon's HTTP transport: it
// accepts on the two listeners, reads each request whole and runs the
// handler for it on a task of its own, with a response writer that can
// stream (server-sent events). Private to bolvind; free of Asio.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/signal.h"

namespace bolvind {

struct TLSConfig;

namespace httpwire {

// Request heads over this many bytes, or bodies over kMaxBody, are answered
// 413 without reaching the handler.
inline constexpr size_t kMaxHeader = 64 * 1024;
inline constexpr size_t kMaxBody = 64 * 1024 * 1024;
// Handler tasks one HTTP/2 connection may have running at once, those of
// streams the client has reset included; a stream beyond it waits for one
// to end. The same as the streams it may open at once.
inline constexpr size_t kMaxHandlersPerConn = 250;

// One request, read whole. Owned by the server for the handler's run.
struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // target before '?', percent-decoded
  std::string raw_query;  // after '?', or ""
  std::string proto;      // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::string remote_addr;  // host:port of the client
  // Ends when the client goes away (connection closed, HTTP/2 stream reset)
  // or when the handler has returned; never for a handler that runs to its
  // end on the connection's thread (ServeOptions::quick), which nothing
  // could end while it ran.
  core::Context ctx;

  // The first header of that name (lower-case), or nullptr.
  const std::string* Header(std::string_view lower_name) const;
  // The first query value of that name, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
};

// The handler's side of a response. Thread-safe: a handler may hand it to
// other tasks (they must stop using it when the handler returns).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header of the response; no effect once the head is sent.
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Fixes the status; later calls are ignored. Write implies 200.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes. False once the client is gone (the bytes are dropped).
  virtual bool Write(std::string_view data) = 0;
  // Sends the head and every queued byte and waits until they have been
  // handed to the connection. False once the client is gone.
  virtual bool Flush() = 0;
  // Ends the response now: what was written goes out whole and the
  // connection may serve its next request while the handler still runs;
  // later writes are dropped.
  virtual void End() = 0;
};

// Runs on a task of its own for each request; may block. When it returns,
// the response ends (an untouched writer answers 200 with an empty body).
// An exception escaping it is logged and answered 500 if nothing was sent.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

struct ServeOptions {
  int http_fd = -1;   // listening sockets; owned by Serve from here on
  int https_fd = -1;
  std::shared_ptr<const TLSConfig> tls;
  Handler handler;
  core::Signal shutdown;      // closed: stop both servers gracefully
  core::Context ctx;          // its end: return at once, without waiting
  bool access_log = false;    // Common Log Format lines on standard error
  // Requests whose handler answers at once (see AnswersAtOnce in
  // workers.h): run on the socket thread that read them. Empty: none.
  std::function<bool(const Request&)> quick;
  // Whether the handler reads the body of a request with this head (its
  // body still empty): a request it refuses on its head alone is answered
  // without its body ever being read, so a client that may not be served
  // cannot make the server hold it. False: the handler sees an empty body;
  // over HTTP/1.1 the connection closes after the response, over HTTP/2 the
  // stream is reset once answered. Empty: every body is read.
  std::function<bool(const Request&)> body_wanted;
};

// Serves both listeners until `shutdown` closes (then stops gracefully: no
// new connections, idle ones closed, running requests finish) or `ctx`
// ends. Throws core::Error when a server fails for another reason, after
// closing both listeners.
void Serve(const ServeOptions& options);

// The access-log target: `target` with the value of the query parameter
// "secret" left out.
std::string RedactTarget(std::string_view target);

}  // namespace httpwire
}  // namespace bolvind
