// Test helpers for the HTTP transport: a raw HTTP/1.1 client on loopback
// (it sends exactly the bytes a test gives, so framing can be checked) and
// a helper running curl. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bolvind::testing {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(size_t(n));
    }
  }

  // Reads until `needle` has arrived (returns everything read so far, which
  // stays buffered) or the time is up / the peer closed (returns "").
  std::string WaitFor(std::string_view needle, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (buf_.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return "";
    }
    return buf_;
  }

  // One whole response (Content-Length or chunked body), removed from the
  // buffer; "" on time-out or close before it was complete.
  std::string ReadResponse(int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t end = Complete();
      if (end != std::string::npos) {
        std::string out = buf_.substr(0, end);
        buf_.erase(0, end);
        return out;
      }
      if (!ReadSome(deadline)) return "";
    }
  }

  // True when the server closes the connection within `ms`.
  bool ClosedByPeer(int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!ReadSome(deadline)) return eof_;
    }
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }

  // The end of the first complete response in buf_, or npos.
  size_t Complete() const {
    size_t head_end = buf_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::string::npos;
    std::string head = buf_.substr(0, head_end);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t body = head_end + 4;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      size_t end = buf_.find("\r\n0\r\n\r\n", body - 2);
      return end == std::string::npos ? end : end + 7;
    }
    size_t cl = head.find("content-length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    return buf_.size() >= body + len ? body + len : std::string::npos;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Runs a shell command; its standard output.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char tmp[4096];
  size_t n;
  while ((n = std::fread(tmp, 1, sizeof tmp, p)) > 0) out.append(tmp, n);
  ::pclose(p);
  return out;
}

}  // namespace bolvind::testing
