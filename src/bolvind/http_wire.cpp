// The server: its two listeners (plain, and TLS choosing HTTP/2 or
// HTTP/1.1 by ALPN), the accept loops, the book-keeping of connections and
// the graceful shutdown. The connections themselves are in http_h1.cpp and
// http_h2.cpp, the exchange with handler tasks in http_exchange.cpp.
#include "bolvind/http_wire.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "bolvind/http_tls_impl.h"
#include "bolvind/http_wire_impl.h"
#include "bolvind/io_pool.h"
#include "core/log.h"
#include "core/select.h"

namespace bolvind::httpwire {

using asio::awaitable;

namespace {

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
  // The accept loop and the acceptor's close run on it: an acceptor is not
  // safe to use from two pool threads at once.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  bool tls = false;
  // Set under the server's lock; read without it by connections.
  std::atomic<bool> stopping = false;
  size_t conns = 0;          // open connections
  bool accepting = false;    // the accept loop runs
  int closes = 0;            // closes of the acceptor posted and not yet run
  IOTurn turn;               // the socket threads for its connections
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
      listeners_[i].strand.emplace(asio::make_strand(io_));
      asio::co_spawn(*listeners_[i].strand, Accept(i), asio::detached);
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

  ConnMark& Mark(uint64_t conn) override {
    std::lock_guard lock(mu_);
    return *conns_.at(conn).mark;
  }
  // A stop sets `stopping` before it reads the marks, each under its lock:
  // a connection that goes idle either sees the stop or is seen idle.
  bool Idle(ConnMark& conn) override {
    std::lock_guard lock(conn.mu);
    if (listeners_[conn.listener].stopping) return false;
    conn.idle = true;
    return true;
  }
  void Busy(ConnMark& conn) override {
    std::lock_guard lock(conn.mu);
    conn.idle = false;
  }
  bool ShuttingDown() const override { return listeners_[0].stopping || listeners_[1].stopping; }
  bool AccessLog() const override { return options_.access_log; }
  const Handler& GetHandler() const override { return options_.handler; }
  bool Quick(const Request& req) const override { return options_.quick && options_.quick(req); }
  bool BodyWanted(const Request& req) const override {
    return !options_.body_wanted || options_.body_wanted(req);
  }

 private:
  struct ConnEntry {
    int listener;
    std::unique_ptr<ConnMark> mark;
    std::function<void()> close;
    std::function<void()> nudge;
    // The connection's socket until it ends; read and cleared only on the
    // connection's thread. A close posted by a stop may run after the
    // connection has gone, and the server with it: it looks here only.
    std::shared_ptr<Socket*> open;
  };

  void SetNudge(uint64_t conn, std::function<void()> nudge) override {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(conn); it != conns_.end()) it->second.nudge = std::move(nudge);
  }

  bool Stopped(int i) const {
    const Listener& l = listeners_[i];
    return l.stopping && !l.accepting && l.conns == 0 && l.closes == 0;
  }

  // Closes the acceptors of `which`, each on its accept loop's strand.
  // Stopped() waits for the close to have run: the acceptor goes with the
  // server, and a close still running on a pool thread must not meet its
  // destruction.
  void PostClose(std::vector<int> which) {
    {
      std::lock_guard lock(mu_);
      for (int i : which) listeners_[i].closes++;
    }
    for (int i : which) {
      asio::post(*listeners_[i].strand, [this, i] {
        boost::system::error_code ec;
        listeners_[i].acceptor->close(ec);
        std::lock_guard lock(mu_);
        listeners_[i].closes--;
        cv_.notify_all();
      });
    }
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

  void CloseListeners() { PostClose({0, 1}); }

  // Graceful stop of one server: no new connections, idle ones closed,
  // busy ones finish their request and close.
  void Stop(int i) {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      listeners_[i].stopping = true;
      for (auto& [id, c] : conns_) {
        if (c.listener != i) continue;
        bool idle;
        {
          std::lock_guard mark_lock(c.mark->mu);
          idle = c.mark->idle;
        }
        if (idle) {
          closers.push_back(c.close);
        } else if (c.nudge) {
          closers.push_back(c.nudge);
        }
      }
    }
    PostClose({i});
    for (auto& c : closers) c();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Stopped(i); });
  }

  awaitable<void> Accept(int i) {
    Listener& l = listeners_[i];
    for (;;) {
      // Each connection on the next socket thread's context, for good.
      Socket socket(l.turn.Next().get_executor());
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
    auto open = std::make_shared<Socket*>(&socket);
    auto close = [executor, open] {
      asio::post(executor, [open] {
        if (Socket* s = *open) {
          boost::system::error_code ec;
          s->shutdown(tcp::socket::shutdown_both, ec);
          s->close(ec);
        }
      });
    };
    std::lock_guard lock(mu_);
    conns_[id] = ConnEntry{listener, std::make_unique<ConnMark>(listener), std::move(close), {}, std::move(open)};
  }

  // REQUIRES: on the connection's thread.
  void Unregister(int listener, uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) *it->second.open = nullptr;
    conns_.erase(id);
    --listeners_[listener].conns;
    cv_.notify_all();
  }

  awaitable<void> ServePlain(int i, uint64_t id, Socket socket, std::string remote) {
    Register(i, id, socket);
    co_await ServeH1(socket, *this, id, remote);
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
        co_await ServeH1(stream, *this, id, remote);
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

