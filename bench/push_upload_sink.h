// A discarding HTTP/1.1 keep-alive sink on 127.0.0.1 for the upload
// benchmarks: reads every request body (answering Expect: 100-continue),
// throws it away and answers with what the benchmark's responder says.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct SinkRequest {
  std::string line;  // "PUT /x?y HTTP/1.1"
  std::string head;  // the header block, lower-cased, starting with "\r\n"
  int64_t length = 0;

  // The value of header `name` (lower case), empty when absent.
  std::string Header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    size_t end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
};

// The status line and headers (without the blank line) and the body of
// the answer to one request.
using Responder = std::function<std::pair<std::string, std::string>(const SinkRequest&)>;

class Sink {
 public:
  explicit Sink(Responder respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      fmt::print(stderr, "cannot listen on 127.0.0.1\n");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { Serve(c); }).detach();
      }
    }).detach();
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void Serve(int c) {
    std::string buf;
    std::string sink(1 << 20, '\0');
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[8192];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, size_t(n));
      }
      SinkRequest req;
      req.line = buf.substr(0, buf.find("\r\n"));
      req.head = buf.substr(buf.find("\r\n"), end + 2 - buf.find("\r\n"));
      for (char& ch : req.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      buf.erase(0, end + 4);
      std::string cl = req.Header("content-length");
      req.length = cl.empty() ? 0 : std::atoll(cl.c_str());
      if (req.Header("expect") == "100-continue" && !Send(c, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      int64_t taken = std::min<int64_t>(req.length, int64_t(buf.size()));
      buf.erase(0, size_t(taken));
      int64_t left = req.length - taken;
      while (left > 0) {
        ssize_t n = ::recv(c, sink.data(), size_t(std::min<int64_t>(left, int64_t(sink.size()))), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        left -= n;
      }
      auto [head, body] = respond_(req);
      if (!Send(c, fmt::format("{}\r\nContent-Length: {}\r\n\r\n{}", head, body.size(), body))) break;
    }
    ::close(c);
  }

  static bool Send(int c, const std::string& text) {
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
};

// `size` bytes of test data (a byte per 4 KiB page set), and the same
// written to a temporary file for curl, removed by the caller.
inline std::string TestData(int64_t size, const std::string& file) {
  std::string data(size_t(size), '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t at = 0; fd >= 0 && at < data.size();) {
    ssize_t w = ::write(fd, data.data() + at, data.size() - at);
    if (w <= 0) break;
    at += size_t(w);
  }
  if (fd >= 0) ::close(fd);
  return data;
}

// Seconds `curl -s -T file url` takes; negative when curl fails.
inline double TimeCurl(const std::string& file, const std::string& url) {
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-T", file.c_str(), url.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Since(start);
}

}  // namespace bench
