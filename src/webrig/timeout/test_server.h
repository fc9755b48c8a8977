// A tiny HTTP/1.1 server on 127.0.0.1 for the tests of this package: one
// thread per connection, keep-alive, and a handler that writes whatever
// bytes it likes (so a test can stall, cut a body short or close early).
// Only the tests link it (test_server_test.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "webrig/timeout/header.h"

namespace webrig::timeout::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL for a proxy
  Header headers;
  std::string body;
};

// One accepted connection, handed to the handler.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Writes all of `data`; false when the peer is gone.
  bool Write(std::string_view data);
  // A whole response with Content-Length (unless the headers set their
  // own) and the given extra headers.
  bool Respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Ends the connection after the handler returns (no keep-alive).
  void Close() { close_ = true; }
  bool Closing() const { return close_; }

 private:
  int fd_;
  bool close_ = false;
};

using Handler = std::function<void(const ServerRequest&, Conn&)>;

class TestServer {
 public:
  explicit TestServer(Handler handler);
  // Stops: no new connections, open ones are shut down, threads joined.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "/") const;

  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  std::vector<ServerRequest> Received() const;

  // For handlers that stall: waits until the server stops or `max` passed.
  void WaitForStop(std::chrono::milliseconds max);

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<ServerRequest> received_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace webrig::timeout::testing
