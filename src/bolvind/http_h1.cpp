// The HTTP/1.1 connection, plain or over TLS: reads each request (its body
// only when the handler wants it), runs its handler and writes the response
// as the handler makes it, watching the client for its going away.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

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
// How long a connection that left a body unread drops what still comes.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r);
}

bool BodyAllowed(int status) { return status != 204 && status != 304 && status >= 200; }

using HeadParser = http::request_parser<http::string_body>;

void Limit(HeadParser& parser) {
  parser.header_limit(kMaxHeader);
  parser.body_limit(kMaxBody);
}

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

std::shared_ptr<Request> RequestOf(const http::request<http::string_body>& msg, const std::string& remote) {
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  std::string_view t = req->target;
  size_t qm = t.find('?');
  req->path = Unescape(t.substr(0, qm), false);
  if (qm != std::string_view::npos) req->raw_query = std::string(t.substr(qm + 1));
  req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // Field names are ASCII tokens: no locale to ask.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    }
    req->headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req->remote_addr = remote;
  return req;
}

}  // namespace

H1HeadRead ParseH1Head(std::string_view bytes, const std::string& remote) {
  HeadParser parser;
  Limit(parser);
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
  out.req = RequestOf(parser.get(), remote);
  out.body_follows = !parser.is_done();
  out.keep_alive = parser.get().keep_alive();
  return out;
}

std::string H1Head(Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited) {
  if (ex.status == 0) ex.status = 200;
  const int status = ex.status;
  const bool body_allowed = BodyAllowed(status);
  std::string out = "HTTP/1.1 ";
  out.reserve(160 + (ex.finished ? ex.pending.size() : 0));  // the body often follows in this buffer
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
  return out;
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
      : stream_(stream), server_(server), id_(id), remote_(std::move(remote)),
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
      if (!server_.Idle(id_)) break;
      HeadParser parser;
      Limit(parser);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, kTuple);
      server_.Busy(id_);
      std::shared_ptr<Request> req;
      bool body_unread = false;
      if (!ec) {
        auto& head = parser.get();
        req = RequestOf(head, remote_);
        body_unread = !parser.is_done() && !server_.BodyWanted(*req);
        if (auto it = head.find(http::field::expect);
            it != head.end() && beast::iequals(it->value(), "100-continue") &&
            !parser.is_done() && !body_unread) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
          if (wec) break;
        }
        if (!parser.is_done() && !body_unread) {
          std::tie(ec, n) = co_await http::async_read(stream_, buf_, parser, kTuple);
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
      const bool keep = parser.get().keep_alive() && !body_unread;
      if (!body_unread) req->body = std::move(parser.get().body());
      bool ok = co_await Serve(std::move(req), parser.get().version() == 10, keep);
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

  // Serves one request; false when the connection cannot go on.
  awaitable<bool> Serve(std::shared_ptr<Request> req, bool http10, bool keep) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    req->ctx = ctx;
    auto ex = std::make_shared<Exchange>();
    ex->cancel = cancel;
    ex->shutting_down = [server = &server_] { return server->ShuttingDown(); };
    if (server_.AccessLog()) ex->log_request = req;
    auto executor = stream_.get_executor();
    ex->wake = [executor, timer = &wake_, alive = alive_] {
      asio::post(executor, [timer, alive] {
        if (*alive) timer->cancel();
      });
    };
    StartHandler(server_.GetHandler(), ex, req, server_.Quick(*req));
    bool ok = co_await Pump(*ex, http10, keep);
    if (server_.AccessLog()) {
      int status;
      uint64_t size;
      bool logged;
      {
        std::lock_guard lock(ex->mu);
        status = ex->status;
        size = ex->written;
        logged = ex->logged;
      }
      if (!logged) LogAccess(*req, status, size);
    }
    co_return ok;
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
  uint64_t id_;
  std::string remote_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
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
