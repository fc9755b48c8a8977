// The HTTP/1.1 side of the server, its TLS listener and the shared
// book-keeping: accept loops, graceful shutdown, the exchange with handler
// tasks, the access log and the elastic task pool.
#include "bolvind/http_wire.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "bolvind/http_tls_impl.h"
#include "bolvind/http_wire_impl.h"
#include "bolvind/io_pool.h"
#include "bolvind/workers.h"
#include "core/log.h"
#include "core/select.h"

namespace bolvind::httpwire {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` also turns '+' into a blank (query values). A
// malformed escape is kept as it is.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

// --- requests ---

const std::string* Request::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (Unescape(key, true) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

std::string RedactTarget(std::string_view target) {
  size_t qm = target.find('?');
  if (qm == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, qm + 1));
  std::string_view q = target.substr(qm + 1);
  bool first = true;
  while (true) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && Unescape(pair.substr(0, eq), true) == "secret") {
      out.append(pair.substr(0, eq + 1));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

void LogAccess(const Request& req, int status, uint64_t size) {
  std::string host = req.remote_addr;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  std::string line = fmt::format("{} - - [{}] \"{} {} {}\" {} {}\n", host, when, req.method,
                                 RedactTarget(req.target), req.proto, status, size);
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// --- the exchange ---

void Exchange::MarkGone() {
  {
    std::lock_guard lock(mu);
    gone = true;
    pending.clear();
  }
  cv.notify_all();
  if (cancel) cancel();
}

void Exchange::MarkWritten(uint64_t total) {
  {
    std::lock_guard lock(mu);
    written = total;
  }
  cv.notify_all();
}

namespace {
std::string Head(Exchange& ex, bool http10, bool keep, bool& chunked, bool& close_delimited);
}  // namespace

void Exchange::FinishLocked() {
  finished = true;
  if (status == 0) status = 200;
  if (direct_fd >= 0 && !head_taken && !head_wanted && !gone && direct_keep && !shutting_down()) {
    bool chunked = false, close_delimited = false;
    std::string out = Head(*this, false, true, chunked, close_delimited);
    if (status != 204 && status != 304) out += pending;
    ssize_t n = ::send(direct_fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      head_taken = true;
      sent_direct = true;
      written = queued;
      pending.clear();
      if (size_t(n) == out.size()) {
        // The connection wakes only on the client's next bytes: log now.
        if (log_request) LogAccess(*log_request, status, written);
        logged = true;
        return;
      }
      raw_out = out.substr(size_t(n));
    }
  }
  wake();
}

void ExchangeWriter::SetHeader(std::string name, std::string value) {
  std::lock_guard lock(ex_->mu);
  if (ex_->head_taken) return;
  for (auto& [k, v] : ex_->headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  ex_->headers.emplace_back(std::move(name), std::move(value));
}

void ExchangeWriter::WriteHeader(int status) {
  std::lock_guard lock(ex_->mu);
  if (ex_->status == 0) ex_->status = status;
}

bool ExchangeWriter::Write(std::string_view data) {
  bool wake = false;
  {
    std::lock_guard lock(ex_->mu);
    if (ex_->gone || ex_->finished) return false;
    if (ex_->status == 0) ex_->status = 200;
    ex_->pending.append(data);
    ex_->queued += data.size();
    // Large bodies go out while they are made.
    wake = ex_->pending.size() >= 64 * 1024;
  }
  if (wake) ex_->wake();
  return true;
}

bool ExchangeWriter::Flush() {
  BeforeWaiting();  // the connection's own thread would wait for itself
  std::unique_lock lock(ex_->mu);
  if (ex_->gone || ex_->finished) return false;
  if (ex_->status == 0) ex_->status = 200;
  ex_->head_wanted = true;
  ex_->flush_target = ex_->queued;
  const uint64_t target = ex_->queued;
  lock.unlock();
  ex_->wake();
  lock.lock();
  ex_->cv.wait(lock, [&] { return ex_->gone || (ex_->head_taken && ex_->written >= target); });
  return !ex_->gone;
}

void ExchangeWriter::End() {
  std::lock_guard lock(ex_->mu);
  if (ex_->finished) return;
  ex_->FinishLocked();
}

void StartHandler(const Handler& handler, std::shared_ptr<Exchange> ex,
                  std::shared_ptr<Request> req, bool quick) {
  auto run = [&handler, ex, req] {
    ExchangeWriter w(ex);
    try {
      handler(w, *req);
      BeforeAnswering();
    } catch (const std::exception& e) {
      core::log::Printf("Panic! {}", e.what());
      std::lock_guard lock(ex->mu);
      if (!ex->finished && !ex->head_taken && ex->queued == 0) {
        ex->status = 500;
        ex->headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        ex->pending = "Internal Error\n";
        ex->queued = ex->pending.size();
      }
    }
    ex->cancel();
    // Woken under the lock: once the connection sees `finished` it may end,
    // and the server with it, so nothing may touch them afterwards.
    std::lock_guard lock(ex->mu);
    if (ex->finished) return;  // ended early by End
    ex->FinishLocked();
  };
  if (quick) {
    // Here the connection is this thread and looks at the exchange right
    // after: no wake-up is needed.
    std::function<void()> wake = std::move(ex->wake);
    ex->wake = [] {};
    const bool ran = TryInline(run);
    std::lock_guard lock(ex->mu);
    ex->wake = std::move(wake);
    if (ran) return;
    // Nothing went out: the worker starts the response afresh.
    ex->headers.clear();
    ex->status = 0;
    ex->pending.clear();
    ex->queued = 0;
    ex->head_wanted = false;
    ex->finished = false;
  }
  bolvind::Go(std::move(run));
}

// --- the HTTP/1.1 connection ---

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

// The response head. REQUIRES: ex.mu held.
std::string Head(Exchange& ex, bool http10, bool keep, bool& chunked,
                        bool& close_delimited) {
  if (ex.status == 0) ex.status = 200;
  const int status = ex.status;
  const bool body_allowed = BodyAllowed(status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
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
    out += fmt::format("Content-Length: {}\r\n", ex.pending.size());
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
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxBody);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, kTuple);
      server_.Busy(id_);
      std::shared_ptr<Request> req;
      bool body_unread = false;
      if (!ec) {
        auto& head = parser.get();
        req = RequestOf(head);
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
        if (ec == http::error::header_limit || ec == http::error::body_limit) {
          co_await WriteSimple(413, "Request body too large\n");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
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

  // The request of a head; its body is not there yet.
  std::shared_ptr<Request> RequestOf(const http::request<http::string_body>& msg) {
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
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      req->headers.emplace_back(std::move(name), std::string(f.value()));
    }
    req->remote_addr = remote_;
    return req;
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
        ex.direct_fd = -1;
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
          out = Head(ex, http10, keep && !server_.ShuttingDown(), chunked, close_delimited);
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
          // Only with nothing of the client's buffered: a pipelined request
          // would otherwise wait for bytes that have already come.
          if (reading && !head_sent && !http10 && buf_.size() == 0) {
            ex.direct_fd = stream_.native_handle();
            ex.direct_keep = keep;
          }
        }
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (reading) {
        auto got = co_await (wake_.async_wait(kTuple) ||
                             stream_.async_read_some(buf_.prepare(4096), kTuple));
        if (got.index() == 1) {
          auto [ec, n] = std::get<1>(got);
          if (ec) {
            reading = false;
            ex.MarkGone();
          } else {
            buf_.commit(n);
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

// --- the server ---

// Accept failures that pass (out of descriptors, a connection reset before
// it was taken): wait and accept again, as a Go server does.
bool Temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

// ALPN: "h2" when the client offers it, else HTTP/1.1 (with or without
// "http/1.1" named).
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

asio::ssl::context MakeSSLContext(const TLSConfig& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw core::New("making the TLS context failed");
  asio::ssl::context context(ctx);  // owns ctx from here
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(ctx, tls.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, tls.key.get()) != 1) {
    throw core::New("loading the TLS certificate failed");
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  return context;
}

class Server;

struct Listener {
  std::string name;  // "http" or "https"
  std::unique_ptr<asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>> acceptor;
  bool tls = false;
  bool stopping = false;
  size_t conns = 0;          // open connections
  bool accepting = false;    // the accept loop runs
  std::optional<core::Error> failure;
};

class Server final : public ConnRegistry {
 public:
  explicit Server(const ServeOptions& o) : options_(o) {}

  void Run() {
    listeners_[0].name = "http";
    listeners_[1].name = "https";
    listeners_[1].tls = true;
    int fds[2] = {options_.http_fd, options_.https_fd};
    for (int i = 0; i < 2; ++i) {
      listeners_[i].acceptor =
          std::make_unique<asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>>(
              io_.get_executor());
      boost::system::error_code ec;
      listeners_[i].acceptor->assign(tcp::v4(), fds[i], ec);
      if (ec) {
        ::close(fds[i]);
        throw core::Errorf("serving {}: {}", listeners_[i].name, ec.message());
      }
    }
    ssl_.emplace(MakeSSLContext(*options_.tls));
    for (int i = 0; i < 2; ++i) {
      listeners_[i].accepting = true;
      asio::co_spawn(io_, Accept(i), asio::detached);
    }

    core::Signal failed = failed_;
    std::thread watchers[2];
    for (int i = 0; i < 2; ++i) {
      watchers[i] = std::thread([this, i, failed] {
        switch (core::Select(core::Recv(options_.ctx.Done()),
                             core::Recv(options_.shutdown), core::Recv(failed))) {
          case 1:
            core::log::Printf("Shutting down {} server gracefully...", listeners_[i].name);
            Stop(i);
            core::log::Printf("{} server has shut down.", listeners_[i].name);
            break;
          default:
            break;
        }
      });
    }
    // Both stopped through shutdown, or one failed.
    std::optional<core::Error> failure;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        for (auto& l : listeners_) {
          if (l.failure) return true;
        }
        return Stopped(0) && Stopped(1);
      });
      for (auto& l : listeners_) {
        if (l.failure && !failure) failure = l.failure;
      }
    }
    if (failure) {
      failed.Close();
      CloseListeners();
    }
    for (auto& w : watchers) w.join();
    if (failure) WaitForConnections();
    if (failure) throw *failure;
    core::log::Println("All HTTP servers have shut down successfully");
  }

  bool Idle(uint64_t conn) override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end() || listeners_[it->second.listener].stopping) return false;
    it->second.idle = true;
    return true;
  }
  void Busy(uint64_t conn) override {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(conn); it != conns_.end()) it->second.idle = false;
  }
  bool ShuttingDown() const override {
    std::lock_guard lock(mu_);
    return listeners_[0].stopping || listeners_[1].stopping;
  }
  bool AccessLog() const override { return options_.access_log; }
  const Handler& GetHandler() const override { return options_.handler; }
  bool Quick(const Request& req) const override { return options_.quick && options_.quick(req); }
  bool BodyWanted(const Request& req) const override {
    return !options_.body_wanted || options_.body_wanted(req);
  }

 private:
  struct ConnEntry {
    int listener;
    bool idle = true;
    std::function<void()> close;
    std::function<void()> nudge;
  };

  void SetNudge(uint64_t conn, std::function<void()> nudge) override {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(conn); it != conns_.end()) it->second.nudge = std::move(nudge);
  }

  bool Stopped(int i) const {
    const Listener& l = listeners_[i];
    return l.stopping && !l.accepting && l.conns == 0;
  }

  // After a failure: every connection closed and every accept loop ended,
  // so nothing of this server runs on the shared pool any more.
  void WaitForConnections() {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      for (auto& l : listeners_) l.stopping = true;
      for (auto& [id, c] : conns_) closers.push_back(c.close);
    }
    for (auto& c : closers) c();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Stopped(0) && Stopped(1); });
  }

  void CloseListeners() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      for (auto& l : listeners_) l.acceptor->close(ec);
    });
  }

  // Graceful stop of one server: no new connections, idle ones closed,
  // busy ones finish their request and close.
  void Stop(int i) {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      listeners_[i].stopping = true;
      for (auto& [id, c] : conns_) {
        if (c.listener != i) continue;
        if (c.idle) {
          closers.push_back(c.close);
        } else if (c.nudge) {
          closers.push_back(c.nudge);
        }
      }
    }
    asio::post(io_, [this, i] {
      boost::system::error_code ec;
      listeners_[i].acceptor->close(ec);
    });
    for (auto& c : closers) c();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Stopped(i); });
  }

  awaitable<void> Accept(int i) {
    Listener& l = listeners_[i];
    for (;;) {
      Socket socket(asio::make_strand(io_));
      auto [ec] = co_await l.acceptor->async_accept(socket, kTuple);
      if (ec) {
        const bool temporary = Temporary(ec);
        bool stop;
        {
          std::lock_guard lock(mu_);
          stop = l.stopping || failed_.IsClosed();
          if (!stop && !temporary) {
            l.failure = core::Errorf("accepting on the {} listener: {}", l.name, ec.message());
          }
        }
        if (stop || !temporary) break;
        asio::steady_timer t(io_, std::chrono::milliseconds(5));
        co_await t.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto remote = socket.remote_endpoint(ignored);
      std::string addr = fmt::format("{}:{}", remote.address().to_string(), remote.port());
      uint64_t id;
      {
        std::lock_guard lock(mu_);
        id = ++next_conn_;
        ++l.conns;
      }
      if (l.tls) {
        asio::co_spawn(socket.get_executor(), ServeTLS(i, id, std::move(socket), addr),
                       asio::detached);
      } else {
        asio::co_spawn(socket.get_executor(), ServePlain(i, id, std::move(socket), addr),
                       asio::detached);
      }
    }
    std::lock_guard lock(mu_);
    l.accepting = false;
    cv_.notify_all();
  }

  void Register(int listener, uint64_t id, Socket& socket) {
    auto executor = socket.get_executor();
    std::lock_guard lock(mu_);
    conns_[id] = ConnEntry{listener, true, [executor, s = &socket, id, this] {
                             asio::post(executor, [s, id, this] {
                               std::lock_guard lock(mu_);
                               if (conns_.count(id)) {
                                 boost::system::error_code ec;
                                 s->shutdown(tcp::socket::shutdown_both, ec);
                                 s->close(ec);
                               }
                             });
                           },
                           {}};
  }

  void Unregister(int listener, uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    --listeners_[listener].conns;
    cv_.notify_all();
  }

  awaitable<void> ServePlain(int i, uint64_t id, Socket socket, std::string remote) {
    Register(i, id, socket);
    {
      H1Conn<Socket> conn(socket, *this, id, remote);
      co_await conn.Run();
    }
    Unregister(i, id);
  }

  awaitable<void> ServeTLS(int i, uint64_t id, Socket socket, std::string remote) {
    TLSStream stream(std::move(socket), *ssl_);
    Register(i, id, stream.next_layer());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!ec) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
      if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
        co_await ServeH2(stream, *this, id, remote);
      } else {
        H1Conn<TLSStream> conn(stream, *this, id, remote);
        co_await conn.Run();
      }
    }
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    Unregister(i, id);
  }

  const ServeOptions& options_;
  asio::io_context& io_ = IOContext();
  std::optional<asio::ssl::context> ssl_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Listener listeners_[2];
  std::map<uint64_t, ConnEntry> conns_;
  uint64_t next_conn_ = 0;
  core::Signal failed_;
};

}  // namespace

void Serve(const ServeOptions& options) {
  Server server(options);
  server.Run();
}

}  // namespace bolvind::httpwire
