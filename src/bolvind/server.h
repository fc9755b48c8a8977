// The daemon's server: its secret and the TCP transport (one JSON-RPC
// message per line, Meta.Authenticate first). The HTTP transport is in
// http_server.h.
//
// Thread safety: Server is immutable; ServeTCP may run once per listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bolvind/jsonrpc2.h"
#include "core/context.h"
#include "core/signal.h"
#include "quarn/state/consumer.h"

namespace bolvind {

// A listening TCP socket on a loopback address. Move-only; closes its
// socket when destroyed unless a transport took it.
class TCPListener {
 public:
  // Listens on `address` ("127.0.0.1:13141"; port 0 or empty: the system
  // chooses). Throws "listen tcp <address>: ..." on failure.
  static std::unique_ptr<TCPListener> Listen(std::string_view address);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The local address, "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  // The socket; still owned by the listener.
  int Fd() const { return fd_; }
  // Hands the socket over; the listener no longer closes it.
  int Release();

 private:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_ = -1;
  std::string addr_;
};

struct ServeTCPParams {
  jsonrpc2::Handler Handler;  // every message of an authenticated connection
  quarn::state::Consumer Consumer;
  std::shared_ptr<TCPListener> Listener;
  std::string Secret;
  bool Log = false;        // message log on standard error
  bool KeepAlive = false;  // many connections until ShutdownChan closes
  core::Signal ShutdownChan;
  // For tests: runs on the accept loop (KeepAlive) after each connection it
  // took has started, before the loop accepts again.
  std::function<void()> Accepted;
};

// A TCP line longer than this ends its connection (a protocol error).
inline constexpr size_t kMaxTCPLine = size_t(64) << 20;
// Until its Meta.Authenticate succeeds, a connection's lines may hold what
// that request needs and no more; and at most this many such connections
// are open at once: one more closes the one that has waited longest. So a
// client without the secret makes the daemon hold little memory.
inline constexpr size_t kMaxUnauthenticatedLine = size_t(8) << 10;
inline constexpr size_t kMaxUnauthenticatedConns = 128;

class Server {
 public:
  explicit Server(std::string secret) : secret_(std::move(secret)) {}
  const std::string& Secret() const { return secret_; }

  // Without KeepAlive: serves exactly one connection and returns when it
  // has ended (an accept failure is thrown). With KeepAlive: accepts until
  // ShutdownChan closes (then closes the listener and waits for every
  // connection to end) or ctx ends (returns at once).
  void ServeTCP(const core::Context& ctx, ServeTCPParams params) const;

 private:
  std::string secret_;
};

std::unique_ptr<Server> NewServer(std::string secret);

// True when `a` and `b` are the same bytes; the time taken depends only on
// their lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace bolvind
