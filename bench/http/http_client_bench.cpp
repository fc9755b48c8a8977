// Benchmarks of the timeout client against a loopback server:
//   1. an unthrottled download, compared with `curl -o /dev/null` of the
//      same body (target: at least 0.9 of curl's throughput);
//   2. a download under a 100 KiB/s throttle for about 10 s (target:
//      within 5% of the limit).
// Prints the measurements and their ratios; asserts nothing.
//
//   http_client_bench [unthrottled-bytes]   (default 2 GiB)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io/io.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/throttle.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Answers "GET /<n>" with n bytes, keep-alive, one thread per connection.
class BodyServer {
 public:
  BodyServer() : chunk_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      fmt::print(stderr, "cannot listen on 127.0.0.1\n");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
    acceptor_.detach();
  }

  std::string URL(int64_t n) const { return fmt::format("http://127.0.0.1:{}/{}", port_, n); }

 private:
  void Serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, size_t(n));
      }
      int64_t size = std::atoll(buf.c_str() + buf.find('/') + 1);
      buf.erase(0, end + 4);
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
      if (!Send(c, head.data(), head.size())) break;
      while (size > 0) {
        size_t n = size_t(std::min<int64_t>(size, int64_t(chunk_.size())));
        if (!Send(c, chunk_.data(), n)) break;
        size -= int64_t(n);
      }
    }
    ::close(c);
  }

  static bool Send(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::string chunk_;
  std::thread acceptor_;
};

// Seconds `curl -s -o /dev/null url` takes; negative when curl is missing.
double TimeCurl(const std::string& url) {
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Since(start);
}

// Downloads the body; returns the bytes read.
int64_t Download(webrig::timeout::Client& client, const std::string& url, std::vector<std::byte>& buf) {
  webrig::timeout::Response resp = client.Get(url);
  int64_t total = 0;
  while (size_t n = resp.Body->Read(buf)) total += int64_t(n);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : (int64_t{2} << 30);
  BodyServer server;
  auto client = webrig::timeout::NewDefaultClient();
  std::vector<std::byte> buf(256 << 10);

  // 1. Unthrottled, best of five each, interleaved so that both see the
  // same machine load.
  double best_curl = 1e30;
  double best_ours = 1e30;
  for (int i = 0; i < 5; ++i) {
    double c = TimeCurl(server.URL(size));
    if (c > 0) best_curl = std::min(best_curl, c);
    auto start = Clock::now();
    int64_t got = Download(*client, server.URL(size), buf);
    double t = Since(start);
    if (got != size) fmt::print(stderr, "short download: {} of {} bytes\n", got, size);
    best_ours = std::min(best_ours, t);
  }
  const double mib = double(size) / (1 << 20);
  fmt::print("unthrottled {:.0f} MiB: ours {:.0f} MiB/s", mib, mib / best_ours);
  if (best_curl < 1e30) {
    fmt::print(", curl -o {:.0f} MiB/s, ratio ours/curl {:.3f} (target >= 0.9)\n", mib / best_curl,
               best_curl / best_ours);
  } else {
    fmt::print(", curl not found\n");
  }

  // 2. 100 KiB/s for about 10 s.
  constexpr int64_t kLimit = 100 << 10;
  constexpr int64_t kBody = kLimit * 10;
  webrig::timeout::ThrottlerPool().SetLimit(kLimit);
  auto start = Clock::now();
  int64_t got = Download(*client, server.URL(kBody), buf);
  double t = Since(start);
  webrig::timeout::ThrottlerPool().SetLimit(webrig::timeout::Throttle::kUnlimited);
  const double rate = double(got) / t;
  fmt::print("throttled to {} B/s: {} bytes in {:.3f} s = {:.0f} B/s, ratio {:.4f} (target 0.95 .. 1.05)\n", kLimit,
             got, t, rate, rate / double(kLimit));
  return 0;
}
