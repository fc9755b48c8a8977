// Shared by the parts of the HTTP server (http_wire.cpp, http_h1.cpp,
// http_h2.cpp, http_exchange.cpp, http_request.cpp): the exchange between a
// request's handler task and its connection, and what the connections and
// the server call of each other. Includes Asio; only for those .cpp files.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bolvind/http_wire.h"

namespace bolvind::httpwire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's handlers need no strand: its io_context is run by one
// thread alone (io_pool.h), so they run there one at a time.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using TLSStream = asio::ssl::stream<Socket>;
// Completion token of the coroutines: (error, results...) as a tuple.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a handler's task and its connection share. The task fills the
// response under `mu`; the connection takes it and reports back what it
// has written. `wake` (set by the connection) tells it there is news.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string pending;          // body bytes queued, not yet taken
  uint64_t queued = 0;          // body bytes queued so far
  uint64_t written = 0;         // body bytes the connection has sent
  uint64_t flush_target = 0;    // a Flush waits until written reaches this
  bool head_wanted = false;     // a Flush asked for the head to go out
  bool head_taken = false;      // the head has been taken by the connection
  bool finished = false;        // the handler has returned
  bool gone = false;            // the client has gone; writes are dropped
  std::function<void()> wake;   // posts a wake-up to the connection
  // A plain HTTP/1.1 connection parked while the handler runs, with a read
  // pending that wakes it on the client's next bytes, lends its socket: the
  // handler's task then sends a short, complete response itself and no
  // wake-up crosses threads. -1 otherwise.
  //
  // So a handler's thread writes to a socket that Asio owns. That holds
  // because the socket is lent and taken back only under `mu`, and while it
  // is lent the connection neither writes to it nor closes it: it lends it
  // only when it has nothing of its own in flight and the head has not
  // gone, and takes it back (direct_fd = -1, under `mu`) before it does
  // anything else with the socket. The handler's send never blocks
  // (MSG_DONTWAIT) and leaves what did not fit in `raw_out` for the
  // connection; Asio's pending read is unaffected by a write beside it.
  // (One path breaks the rule: after a listener fails, the server closes
  // every connection's socket at once, lent or not.)
  int direct_fd = -1;
  bool direct_keep = false;     // the response may keep the connection
  bool sent_direct = false;     // the task sent (or started) the response
  std::string raw_out;          // what a direct send left unsent
  std::function<bool()> shutting_down;
  std::shared_ptr<const Request> log_request;  // set when the access log is on
  bool logged = false;                          // its line has been written

  // Ends the request's context; empty while the handler runs on the
  // connection's thread, where nothing can end it (StartHandler).
  core::CancelFunc cancel;

  // Makes the exchange ready for the connection's next request, keeping
  // `wake`, `shutting_down` and the buffers' memory. REQUIRES: nothing else
  // holds it (the handler ran to its end on this thread).
  void Reset();
  // Called by the connection when the client has gone.
  void MarkGone();
  // Called by the connection after sending up to `total` body bytes.
  void MarkWritten(uint64_t total);
  // Ends the response from the handler's side: sends it directly when the
  // connection lent its socket, else wakes the connection. Call only while
  // holding mu.
  void FinishLocked();
};

// The response writer of a handler's task, over its exchange.
class ExchangeWriter final : public ResponseWriter {
 public:
  explicit ExchangeWriter(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  void SetHeader(std::string name, std::string value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  void End() override;

 private:
  std::shared_ptr<Exchange> ex_;
};

// Starts the handler's task for `req` on the elastic pool; marks the
// exchange finished when it returns (500 "Internal Error" when it threw
// before sending anything) and ends the request's context, which it gives
// the request first (ex->cancel). With `quick`, the handler runs here
// first, on the connection's thread, and goes to the pool only when it
// meets something that would wait; run here, the request keeps the context
// it has (one that never ends: nobody can end it meanwhile). True when the
// request ended here (its handler ran to its end, or a cancel answered it
// while it ran): then nothing else holds `ex` or `req`.
bool StartHandler(const Handler& handler, std::shared_ptr<Exchange> ex,
                  std::shared_ptr<Request> req, bool quick);

// One line of the access log (Common Log Format) on standard error.
void LogAccess(const Request& req, int status, uint64_t size);

// Percent-decoding; `plus` also turns '+' into a blank (query values). A
// malformed escape is kept as it is.
std::string Unescape(std::string_view s, bool plus);
// The same into *out (replacing what it held, keeping its memory).
void UnescapeTo(std::string* out, std::string_view s, bool plus);

// One request head read from `bytes` as an HTTP/1.1 connection reads it
// (the same parser, limits and refusals), for the fuzz program and tests:
// the request, its body not read; or the status the connection answers
// with before it closes (400, 413); or neither when the bytes end first.
struct H1HeadRead {
  std::shared_ptr<Request> req;
  int refusal = 0;
  bool body_follows = false;
  bool keep_alive = false;
};
H1HeadRead ParseH1Head(std::string_view bytes, const std::string& remote);

// The HTTP/1.1 response head of the exchange; sets `chunked` or
// `close_delimited` when the body is framed so. Call only while holding
// ex.mu.
std::string H1Head(Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited);
// The same appended to *out.
void H1HeadTo(std::string* out, Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited);

// One connection's part of the shutdown's book-keeping, kept by the server
// from the accept to the connection's end. Its lock is the connection's
// own: marking idle and busy around every request takes no lock that all
// connections share.
struct ConnMark {
  explicit ConnMark(int l) : listener(l) {}
  const int listener;
  std::mutex mu;
  bool idle = true;  // guarded by mu
};

// The server's book-keeping of connections, for graceful shutdown.
class ConnRegistry {
 public:
  virtual ~ConnRegistry() = default;
  // The mark of a connection being served (taken once, when it starts).
  virtual ConnMark& Mark(uint64_t conn) = 0;
  // True while the server is not shutting down; marks the connection idle
  // (the shutdown closes idle connections) until Busy. False: the caller
  // closes the connection.
  virtual bool Idle(ConnMark& conn) = 0;
  virtual void Busy(ConnMark& conn) = 0;
  // Something the shutdown calls for a busy connection, to make it look
  // again whether it may close.
  virtual void SetNudge(uint64_t conn, std::function<void()> nudge) = 0;
  virtual bool ShuttingDown() const = 0;
  virtual bool AccessLog() const = 0;
  virtual const Handler& GetHandler() const = 0;
  // Whether `req` may run on the connection's thread (ServeOptions::quick).
  virtual bool Quick(const Request& req) const = 0;
  // Whether the body of `req` (its head) is read (ServeOptions::body_wanted).
  virtual bool BodyWanted(const Request& req) const = 0;
};

// Serves one HTTP/1.1 connection, plain or after a TLS handshake that chose
// no "h2". Returns when the connection has ended; closes the socket.
asio::awaitable<void> ServeH1(Socket& socket, ConnRegistry& server, uint64_t conn, std::string remote);
asio::awaitable<void> ServeH1(TLSStream& stream, ConnRegistry& server, uint64_t conn, std::string remote);

// Serves one HTTP/2 connection after its TLS handshake chose "h2".
// Returns when the connection has ended.
asio::awaitable<void> ServeH2(TLSStream& stream, ConnRegistry& server, uint64_t conn,
                              std::string remote);

}  // namespace bolvind::httpwire
