// A blocking line client for the TCP transport's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/record/json.h"

namespace bolvind::testing {

class LineClient {
 public:
  explicit LineClient(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr;
  }
  ~LineClient() { Close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends the bytes as they are (add the line feed yourself); false when
  // the peer is gone.
  bool SendRaw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  bool Send(std::string_view line) { return SendRaw(std::string(line) + "\n"); }

  // Sends copies of `data` without ever reading, until `limit` bytes have
  // gone or the peer has taken nothing for `stall_ms`; the bytes sent.
  size_t SendUntilStalled(std::string_view data, size_t limit, int stall_ms = 2000) {
    size_t sent = 0, at = 0;
    while (sent < limit) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, stall_ms) <= 0) break;
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      sent += size_t(n);
      at = (at + size_t(n)) % data.size();
    }
    return sent;
  }

  // The next line without its line feed; nullopt at the end of the stream
  // or after `timeout_ms` without one.
  std::optional<std::string> ReadLine(int timeout_ms = 5000) {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  core::record::Value ReadJSON(int timeout_ms = 5000) {
    std::optional<std::string> line = ReadLine(timeout_ms);
    EXPECT_TRUE(line.has_value());
    return line ? core::record::ParseJSON(*line) : core::record::Value();
  }
  // True when the server closed the connection (end of stream).
  bool Closed(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace bolvind::testing
