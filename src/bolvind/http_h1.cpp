// The HTTP/1.1 connection, plain or over TLS: reads each request (its body
// only when the handler wants it), runs its handler and writes the response
// as the handler makes it, watching the client for its going away.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/core.h>

#include "bolvind/http_wait.h"
#include "bolvind/http_wire_impl.h"

namespace bolvind::httpwire {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes a client may send ahead while a request is served.
constexpr size_t kMaxAhead = 1024 * 1024;
// Buffers a connection keeps for its next request up to this size.
constexpr size_t kKeptBuffer = 64 * 1024;
// How long a connection that left a body unread drops what still comes.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r);
}

bool BodyAllowed(int status) { return status != 204 && status != 304 && status >= 200; }

// Reads a request head (and, when asked, its body) straight into a
// Request, with Beast's limits and refusals but without its header fields
// to copy from. Strings and header slots the Request holds from an earlier
// request on the connection are reused, so a connection's later requests
// allocate little for their heads.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kMaxHeader);
    body_limit(kMaxBody);
    req_.method.clear();
    req_.target.clear();
    req_.body.clear();
  }

  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (fields_ == req_.headers.size()) req_.headers.emplace_back();
    auto& [k, v] = req_.headers[fields_++];
    k.assign(name.data(), name.size());
    // Field names are ASCII tokens: no locale to ask.
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    }
    v.assign(value.data(), value.size());
  }
  void on_header_impl(beast::error_code&) override { req_.headers.resize(fields_); }
  // As Beast's string body reads it.
  void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code& ec) override {
    if (!length) return;
    if (*length > req_.body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    req_.body.reserve(size_t(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Append(beast::string_view body, beast::error_code& ec) {
    if (body.size() > req_.body.max_size() - req_.body.size()) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  size_t fields_ = 0;
  int version_ = 11;
};

// The status a connection answers a head it cannot read with before it
// closes; 0 for none (the client went away, or the head was cut short).
int RefusalOf(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::body_limit) return 413;
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

// What the head gives beyond its fields, once it has been read.
void CompleteHead(Request& req, int version, const std::string& remote) {
  std::string_view t = req.target;
  size_t qm = t.find('?');
  UnescapeTo(&req.path, t.substr(0, qm), false);
  if (qm != std::string_view::npos) {
    req.raw_query.assign(t.substr(qm + 1));
  } else {
    req.raw_query.clear();
  }
  req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = remote;
}

// As Beast's message reads its first "Connection" field.
bool KeepAlive(const Request& req, int version) {
  const std::string* connection = req.Header("connection");
  if (version < 11) return connection != nullptr && http::token_list{*connection}.exists("keep-alive");
  return connection == nullptr || !http::token_list{*connection}.exists("close");
}

}  // namespace

H1HeadRead ParseH1Head(std::string_view bytes, const std::string& remote) {
  auto req = std::make_shared<Request>();
  RequestParser parser(*req);
  H1HeadRead out;
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) {
      if (bytes.empty() || used == 0) return out;  // the head goes on past the bytes
      ec = {};
      continue;
    }
    if (ec) {
      out.refusal = RefusalOf(ec);
      return out;
    }
  }
  CompleteHead(*req, parser.version(), remote);
  out.body_follows = !parser.is_done();
  out.keep_alive = KeepAlive(*req, parser.version());
  out.req = std::move(req);
  return out;
}

std::string H1Head(Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited) {
  std::string out;
  H1HeadTo(&out, ex, http10, keep, chunked, close_delimited);
  return out;
}

void H1HeadTo(std::string* to, Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited) {
  if (ex.status == 0) ex.status = 200;
  const int status = ex.status;
  const bool body_allowed = BodyAllowed(status);
  std::string& out = *to;
  out.reserve(out.size() + 160 + (ex.finished ? ex.pending.size() : 0));  // the body often follows in this buffer
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : ex.headers) {
    if (beast::iequals(k, "content-type")) has_type = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_type && body_allowed && !ex.pending.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (!body_allowed) {
    // 204 and 304 carry no body and no length.
  } else if (ex.finished && !ex.head_wanted) {
    out += "Content-Length: ";
    out += std::to_string(ex.pending.size());
    out += "\r\n";
  } else if (http10) {
    close_delimited = true;
  } else {
    chunked = true;
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep || close_delimited) out += "Connection: close\r\n";
  out += "\r\n";
}

namespace {

template <class Stream>
Socket& Lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, Socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

template <class Stream>
class H1Conn {
 public:
  H1Conn(Stream& stream, ConnRegistry& server, uint64_t id, std::string remote)
      : stream_(stream), server_(server), mark_(server.Mark(id)), id_(id), remote_(std::move(remote)),
        wake_(stream.get_executor()) {
    // A connection that answered directly stays parked until the client
    // sends again; the shutdown nudges it to close.
    server_.SetNudge(id_, [executor = stream.get_executor(), timer = &wake_, alive = alive_] {
      asio::post(executor, [timer, alive] {
        if (*alive) timer->cancel();
      });
    });
  }

  awaitable<void> Run() {
    for (;;) {
      if (!server_.Idle(mark_)) break;
      std::shared_ptr<Request> req = NextRequest();
      RequestParser parser(*req);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, kTuple);
      server_.Busy(mark_);
      bool body_unread = false;
      if (!ec) {
        CompleteHead(*req, parser.version(), remote_);
        body_unread = !parser.is_done() && !server_.BodyWanted(*req);
        if (const std::string* expect = req->Header("expect");
            expect != nullptr && beast::iequals(*expect, "100-continue") && !parser.is_done() &&
            !body_unread) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
          if (wec) break;
        }
        if (!parser.is_done() && !body_unread) {
          PutBuffered(parser, ec);
          if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream_, buf_, parser, kTuple);
        }
      }
      if (ec) {
        if (int refusal = RefusalOf(ec); refusal == 413) {
          co_await WriteSimple(413, "Request body too large\n");
        } else if (refusal == 400) {
          co_await WriteSimple(400, "400 Bad Request");
        }
        break;
      }
      // What is left of an unread body cannot be told from a next request.
      const bool keep = KeepAlive(*req, parser.version()) && !body_unread;
      const bool http10 = parser.version() == 10;
      std::shared_ptr<Exchange> ex = NextExchange();
      if (server_.AccessLog()) ex->log_request = req;
      const bool here = StartHandler(server_.GetHandler(), ex, req, server_.Quick(*req));
      // A handler that ended here has its whole response ready: it goes
      // out without Pump's watching.
      const bool whole = here && TakeWhole(*ex, http10, keep);
      bool ok = true;
      if (!whole) {
        ok = co_await Pump(*ex, http10, keep);
      } else if (size_t sent = SendNow(); sent < out_.size()) {
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(out_.data() + sent, out_.size() - sent),
                                                    kTuple);
        if (wec) {
          ex->MarkGone();
          ok = false;
        }
      }
      if (whole && ok) ex->MarkWritten(whole_body_);
      if (server_.AccessLog()) LogUnlogged(*ex, *req);
      Keep(here, std::move(req), std::move(ex));
      if (body_unread) {
        co_await LingerAfterUnreadBody();
        break;
      }
      if (!ok || !keep || server_.ShuttingDown()) break;
    }
    boost::system::error_code ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
  }

 private:
  awaitable<void> WriteSimple(int status, std::string_view body) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, Reason(status), body.size(), body);
    co_await asio::async_write(stream_, asio::buffer(out), kTuple);
  }

  // After answering without reading the body: the client may still be
  // sending it. Closing at once with its bytes unread would reset the
  // connection and could lose the answer, so the sending side closes first
  // and what comes meanwhile is dropped, for a short while.
  awaitable<void> LingerAfterUnreadBody() {
    boost::system::error_code ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(stream_.get_executor(), kLinger);
    char sink[4096];
    for (;;) {
      auto got = co_await (limit.async_wait(kTuple) ||
                           Lowest(stream_).async_read_some(asio::buffer(sink), kTuple));
      if (got.index() == 0 || std::get<0>(std::get<1>(got))) break;
    }
  }

  // The request objects of the connection's last request, when its handler
  // ran to its end on this thread and nothing else holds them; else fresh
  // ones. A reused Request is cleared by its parser, an Exchange by Reset.
  std::shared_ptr<Request> NextRequest() {
    if (spare_req_) return std::move(spare_req_);
    return std::make_shared<Request>();
  }

  std::shared_ptr<Exchange> NextExchange() {
    if (spare_ex_) {
      spare_ex_->Reset();
      return std::move(spare_ex_);
    }
    auto ex = std::make_shared<Exchange>();
    ex->shutting_down = [server = &server_] { return server->ShuttingDown(); };
    auto executor = stream_.get_executor();
    ex->wake = [executor, timer = &wake_, alive = alive_] {
      asio::post(executor, [timer, alive] {
        if (*alive) timer->cancel();
      });
    };
    return ex;
  }

  void Keep(bool here, std::shared_ptr<Request> req, std::shared_ptr<Exchange> ex) {
    ex->log_request = nullptr;
    if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
    if (!here || req.use_count() != 1 || ex.use_count() != 1) return;
    // An idle connection does not hold on to a large request or answer.
    for (std::string* b : {&req->body, &ex->pending, &ex->raw_out}) {
      if (b->capacity() > kKeptBuffer) std::string().swap(*b);
    }
    spare_req_ = std::move(req);
    spare_ex_ = std::move(ex);
  }

  // Parses what of the body came with the head, without a trip through the
  // socket threads (an asynchronous read would post it). Most bodies come
  // whole with their head.
  void PutBuffered(RequestParser& parser, beast::error_code& ec) {
    parser.eager(true);  // as http::async_read sets it
    while (!parser.is_done() && buf_.size() > 0) {
      size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        return;
      }
      if (ec || used == 0) return;
    }
  }

  // The whole response of a handler that ended on this thread, head and
  // body, into out_ (its body's size in whole_body_); false when there is
  // more to it than that, and Pump sends it.
  bool TakeWhole(Exchange& ex, bool http10, bool keep) {
    std::lock_guard lock(ex.mu);
    if (!ex.finished || ex.gone || ex.head_taken || ex.head_wanted || ex.sent_direct) return false;
    bool chunked = false, close_delimited = false;
    out_.clear();
    // A server shutting down ends the connection after this response.
    H1HeadTo(&out_, ex, http10, keep && !server_.ShuttingDown(), chunked, close_delimited);
    ex.head_taken = true;
    whole_body_ = 0;
    if (BodyAllowed(ex.status)) {
      out_ += ex.pending;
      whole_body_ = ex.pending.size();
    }
    ex.pending.clear();
    return true;
  }

  // Sends what it can of out_ at once on a plain socket, which nothing else
  // writes to meanwhile; the bytes sent. The rest, or a failure, is left to
  // an asynchronous write.
  size_t SendNow() {
    if constexpr (std::is_same_v<Stream, Socket>) {
      ssize_t n = ::send(stream_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? size_t(n) : 0;
    } else {
      return 0;
    }
  }

  void LogUnlogged(Exchange& ex, const Request& req) {
    int status;
    uint64_t size;
    bool logged;
    {
      std::lock_guard lock(ex.mu);
      status = ex.status;
      size = ex.written;
      logged = ex.logged;
    }
    if (!logged) LogAccess(req, status, size);
  }

  // Writes the response as the handler makes it, watching the client for
  // its going away. True when the connection may serve another request.
  awaitable<bool> Pump(Exchange& ex, bool http10, bool keep) {
    bool reading = true, head_sent = false, chunked = false, close_delimited = false;
    uint64_t sent = 0;
    for (;;) {
      std::string out, chunk;
      bool finished;
      {
        std::lock_guard lock(ex.mu);
        ex.direct_fd = -1;  // taken back before the socket is used again
        if (ex.gone && ex.finished) co_return false;
        if (ex.sent_direct) {
          out.swap(ex.raw_out);
          head_sent = true;
          sent = ex.written;
        }
        finished = ex.finished;
        if (!ex.gone && !head_sent &&
            (finished || ex.head_wanted || ex.pending.size() >= 64 * 1024)) {
          // A server shutting down ends the connection after this response.
          out = H1Head(ex, http10, keep && !server_.ShuttingDown(), chunked, close_delimited);
          ex.head_taken = true;
          head_sent = true;
        }
        if (head_sent && !ex.gone) {
          chunk.swap(ex.pending);
          if (!BodyAllowed(ex.status)) chunk.clear();
        }
      }
      const bool last = head_sent && finished;
      if (chunked && !chunk.empty()) {
        out += fmt::format("{:x}\r\n", chunk.size());
        out += chunk;
        out += "\r\n";
      } else {
        out += chunk;
      }
      if (chunked && last) out += "0\r\n\r\n";
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
        if (ec) {
          ex.MarkGone();
          reading = false;
          continue;
        }
        sent += chunk.size();
        ex.MarkWritten(sent);
      }
      if (last) co_return !close_delimited;
      {
        std::lock_guard lock(ex.mu);
        if (ex.finished != finished || (head_sent && !ex.pending.empty()) ||
            (!head_sent && ex.head_wanted && !ex.gone)) {
          continue;
        }
        if constexpr (std::is_same_v<Stream, Socket>) {
          // Lent only with nothing of the client's buffered (a pipelined
          // request would otherwise wait for bytes that have already come),
          // and only here, where nothing of ours is in flight on the socket
          // until the top of the loop takes it back (see
          // Exchange::direct_fd).
          if (reading && !head_sent && !http10 && buf_.size() == 0) {
            ex.direct_fd = stream_.native_handle();
            ex.direct_keep = keep;
          }
        }
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (reading) {
        WakeOrRead got = co_await WaitForWakeOrRead(wake_, stream_, buf_.prepare(4096));
        if (got.read) {
          if (got.ec) {
            reading = false;
            ex.MarkGone();
          } else {
            buf_.commit(got.n);
            if (buf_.size() > kMaxAhead) reading = false;
          }
        }
      } else {
        co_await wake_.async_wait(kTuple);
      }
    }
  }

  Stream& stream_;
  ConnRegistry& server_;
  ConnMark& mark_;
  uint64_t id_;
  std::string remote_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
  std::shared_ptr<Request> spare_req_;
  std::shared_ptr<Exchange> spare_ex_;
  std::string out_;         // a whole response taken by TakeWhole
  uint64_t whole_body_ = 0;
  // Cleared when the connection ends, so late wake-ups touch nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~H1Conn() { *alive_ = false; }
};

}  // namespace

awaitable<void> ServeH1(Socket& socket, ConnRegistry& server, uint64_t conn, std::string remote) {
  H1Conn<Socket> c(socket, server, conn, std::move(remote));
  co_await c.Run();
}

awaitable<void> ServeH1(TLSStream& stream, ConnRegistry& server, uint64_t conn, std::string remote) {
  H1Conn<TLSStream> c(stream, server, conn, std::move(remote));
  co_await c.Run();
}

}  // namespace bolvind::httpwire
