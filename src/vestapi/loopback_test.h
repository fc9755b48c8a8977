// A scripted HTTP/1.1 server on 127.0.0.1 for the tests of this package:
// one connection at a time, one request per connection; the test's handler
// answers each request with raw bytes (so it can send HTML, cut a body
// short or reply 503), and every request is kept for the test to check.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vestapi::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  // In order of arrival, names spelled as sent and duplicates kept, which a map would lose.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any case); empty when absent.
  std::string Header(std::string_view name) const {
    // The sizes are compared first so that "Content" cannot match "Content-Type", and because a
    // string_view need not end in a null byte.
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
  // Without a '?', find returns npos and substr then yields the whole target.
  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string QueryString() const {
    // "/a?b=1" gives "b=1". The npos case needs its own branch: npos + 1 wraps to 0, which would
    // return the whole target as the query.
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

// "HTTP/1.1 <status>" with a body and Content-Length.
inline std::string Reply(std::string_view status, std::string_view body,
                         std::string_view content_type = "application/vnd.tovik.v2+json") {
  // Content-Length always matches the body given, so a test that wants a body cut short has to
  // write its own bytes. "Connection: close" fits a server that answers one request per
  // connection.
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The handler runs on the server's own thread, so whatever it shares with the test body needs
// synchronization, and an exception leaving it would end the process.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, which lets the system pick a free one; getsockname reads back which, so
    // tests running side by side do not collide.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Also reached when socket() failed, since bind rejects a descriptor of -1. The thread is
      // then never started, and the destructor's joinable() check covers that.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the port is known and every member, including the mutex and list declared
    // after thread_, has been constructed.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes a blocked accept fail, which ends Serve and lets the join finish. A
    // request still being handled is waited for.
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, since the server thread may append at any moment and move the elements.
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A request that breaks off before it is complete is neither recorded nor answered; its
      // connection is just closed.
      SeenRequest req;
      if (ReadRequest(c, &req)) {
        {
          // Recorded before the handler runs, and the lock is dropped again first, so a handler
          // may call Seen() and will find its own request there.
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
        // SIGPIPE.
        std::string reply = handler_(req);
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  static bool ReadRequest(int c, SeenRequest* req) {
    std::string data;
    char buf[4096];
    size_t head_end;
    // Searches all the data so far after each read, because the blank line may be split between
    // two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, size_t(n));
    }
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    req->method = first.substr(0, sp1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so this takes 4 characters from position
    // 4: "/a?b".
    req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head was cut before its closing blank line, so the last header has no line break after
      // it. Adding 2 below then moves pos past the end and stops the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
        req->headers.emplace_back(name, value);
      }
      pos = e + 2;
    }
    // The reads above may already have fetched part or all of the body; only the rest is waited
    // for. Without a Content-Length header nothing more is read.
    req->body = data.substr(head_end + 4);
    while (req->body.size() < content_length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req->body.append(buf, size_t(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ only; the other members are set before the thread starts.
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vestapi::testing
