// The browser login's callback server: a small HTTP/1.1 server on the
// loopback interface, and the one handler it serves.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <thread>

#include <fmt/core.h>

#include "core/url.h"
#include "ruruvud/login_impl.h"

namespace ruruvud::login {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
constexpr int kIdleSeconds = 30;
// Connections served at once; more are closed unanswered.
constexpr size_t kMaxConnections = 64;

constexpr std::string_view kBanner = R"(
 _   _  ___  ___  _____  ___   ___  ___  ___
| | | || __|/ __||_   _|/ _ \ | _ \|_ _|/   \
| |_| || _| \__ \  | | | (_) ||   / | | | - |
 \___/ |___||___/  |_|  \___/ |_|_\|___||_|_|

        vestoria-cli is now logged in
)";

// The key arrives in the fragment, which a browser does not send to the server, so the script
// posts it back in the path: "#abc" becomes POST /oauth/callback/abc. The fragment is first set to
// "ok", which the script takes as no key, so a reload does not post again. If the POST fails, the
// page shows the key behind "#" for pasting into the terminal.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>vestoria-cli login</title>
<style>
body { font-family: sans-serif; margin: 3em; color: #222; }
pre { font-size: 12px; }
</style>
</head>
<body>
<pre id="banner"></pre>
<p id="status">Authenticating...</p>
<script>
(function () {
  var key = window.location.hash.replace(/^#/, "");
  var status = document.getElementById("status");
  var banner = document.getElementById("banner");
  if (key === "" || key === "ok") {
    status.textContent = "This page has no key to hand to vestoria-cli.";
    return;
  }
  window.location.hash = "ok";
  function fail() {
    status.textContent = "Copy the following code back in your terminal: #" + key;
  }
  var req = new XMLHttpRequest();
  req.open("POST", "/oauth/callback/" + key);
  req.onload = function () {
    if (req.status !== 200) { fail(); return; }
    banner.textContent = req.responseText;
    status.textContent = "You're successfully authenticated! You can close this page.";
  };
  req.onerror = fail;
  req.send();
})();
</script>
</body>
</html>
)";

HTTPReply Text(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body), {}}; }

// Serves with blocking calls: one thread accepts, and each connection gets a thread that runs
// Serve. mu_ guards stopping_, on_error_ and conns_ while the accept thread lives. It is not held
// while a request is handled, so handler_ can run on several threads at once and must allow for
// that.
class BeastServer final : public LocalServer {
 public:
  explicit BeastServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw core::Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
    port_ = acceptor_.local_endpoint().port();
    // Started last, when port_ is set and no later step can throw with the thread running.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~BeastServer() override {
    {
      // The lock must go before the joins, since the accept thread takes mu_ to see stopping_.
      // Shutting the sockets down wakes threads blocked in accept or read. Entries of ended
      // connections still own their descriptors, so no call here hits a reused one.
      std::lock_guard lock(mu_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (Conn& c : conns_) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    // No new connection can appear now.
    for (Conn& c : conns_) c.thread.join();
  }

  std::string Address() const override { return fmt::format("127.0.0.1:{}", port_); }

  void OnServeError(std::function<void(const core::Error&)> fn) override {
    std::lock_guard lock(mu_);
    on_error_ = std::move(fn);
  }

 private:
  struct Conn {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::unique_lock lock(mu_);
      // Tested under mu_ before anything else: once the destructor has set the flag no connection
      // enters conns_, and the error its shutdown causes is not reported.
      if (stopping_) return;
      if (ec) {
        // Out of descriptors or an aborted handshake: try again shortly,
        // as a server under load should.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        // Runs with mu_ held, so the callback must not call OnServeError or destroy the server.
        if (on_error_) on_error_(core::Errorf("accept tcp {}: {}", Address(), ec.message()));
        return;
      }
      // Ended connections go before the count, so that only those not yet finished fill the 64
      // places.
      Reap();
      if (conns_.size() >= kMaxConnections) continue;  // the socket closes unanswered
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back(Conn{socket, std::thread([this, socket, done] {
                              Serve(*socket);
                              done->store(true);
                            }),
                            done});
    }
  }

  // Joins the threads of connections that have ended. REQUIRES: mu_ held.
  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(tcp::socket& socket) {
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    // Kept across requests, since one read can take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const http::request<http::string_body>& req = parser.get();
      HTTPRequest request{std::string(req.method_string()), std::string(req.target()),
                          std::string(req[http::field::origin])};
      HTTPReply reply;
      // An exception that left the thread would end the whole process; caught here, it costs one
      // request a 500.
      try {
        reply = handler_(request);
      } catch (...) {
        reply = Text(500, "internal error\n");
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      res.set(http::field::cache_control, "no-store");
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      // Sets Content-Length from the body, so it must come before the body is cleared: a HEAD
      // reply carries the length but no content.
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    // conns_ holds the socket until a later Reap or the destructor, so without this the client
    // would not see the connection end.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Handler handler_;
  // Never run, as the calls are synchronous. Declared before the acceptor and the connections,
  // whose sockets use it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::function<void(const core::Error&)> on_error_;
  std::list<Conn> conns_;
  std::thread accept_thread_;
};

}  // namespace

std::string CallbackPage() { return std::string(kPage); }

std::string_view Banner() { return kBanner; }

std::string LoginURL(std::string_view web_address, std::string_view callback_address) {
  std::string redirect = fmt::format("http://{}/oauth/callback", callback_address);
  return fmt::format("{}/user/oauth?client_id=bolvin&redirect_uri={}&response_type=token&scope=quarn", web_address,
                     core::QueryEscape(redirect));
}

HTTPReply HandleCallback(const HTTPRequest& req, std::string_view self_origin, KeyHandOver& keys) {
  std::string_view target = req.target;
  if (!target.starts_with(kCallbackPrefix)) return {200, "text/html; charset=utf-8", CallbackPage(), {}};
  if (req.method != "POST") {
    return {405, "text/plain; charset=utf-8", "the key is taken only from the login page\n", {{"Allow", "POST"}}};
  }
  // A browser names the page that sent the request; only the page this
  // server served may hand over a key.
  if (req.origin != self_origin) return Text(403, "refused: this request does not come from the login page\n");
  // The key is the rest of the target as received, neither unescaped nor cut at "?": k%2F1?x stays
  // as it is.
  std::string key(target.substr(kCallbackPrefix.size()));
  if (key.empty()) return Text(400, "no key in the request\n");
  // The first key wins; a later one is not used, yet its sender still gets 200 and the banner.
  keys.Offer(std::move(key));
  return Text(200, std::string(Banner()));
}

std::unique_ptr<LocalServer> LocalServer::Listen(Handler handler) {
  return std::make_unique<BeastServer>(std::move(handler));
}

}  // namespace ruruvud::login
