// Parallel reads of one random-access HTTP file: N threads each read 64 KiB
// at offsets far apart (so each needs a connection of its own) from a
// loopback server that waits HTFS_BENCH_DELAY_MS (default 100) before it
// answers each request, as a far or busy server does. Beside it, the same
// N range requests made with our HTTP client alone, N threads at once (what
// the reads cannot beat), and the N reads one after another. Prints the
// median wall time of HTFS_BENCH_ROUNDS rounds (default 5).
//
//   ./htfs_parallel_bench [threads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/io/io.h"
#include "webrig/htfs/htfs.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace {

constexpr int64_t kSize = 64 << 20;
constexpr size_t kChunk = 64 << 10;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// One response per connection: 206 from the asked offset to the end, after
// the delay; the body is written until the client goes away.
class Server {
 public:
  Server(const std::string& data, std::chrono::milliseconds delay) : data_(data), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/file.bin", port_); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    int64_t start = 0;
    if (size_t r = head.find("Range: bytes="); r != std::string::npos) start = std::atoll(head.c_str() + r + 13);
    std::this_thread::sleep_for(delay_);
    std::string reply = fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n\r\n", start,
        kSize - 1, kSize, kSize - start);
    bool ok = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    for (int64_t at = start; ok && at < kSize;) {
      ssize_t n = ::send(c, data_.data() + at, static_cast<size_t>(std::min<int64_t>(1 << 16, kSize - at)),
                         MSG_NOSIGNAL);
      ok = n > 0;
      at += n;
    }
    ::close(c);
  }

  const std::string& data_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

double Millis(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int64_t OffsetOf(int i, int n) { return (kSize - static_cast<int64_t>(kChunk)) / n * i; }

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = EnvInt("HTFS_BENCH_ROUNDS", 5);
  const auto delay = std::chrono::milliseconds(EnvInt("HTFS_BENCH_DELAY_MS", 100));
  std::string data(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  Server server(data, delay);
  auto client = webrig::timeout::NewDefaultClient();
  const std::string url = server.URL();

  auto check = [&](const std::vector<std::byte>& got, int64_t at) {
    if (std::memcmp(got.data(), data.data() + at, got.size()) != 0) std::abort();
  };
  // The file is opened outside the timing: its first request is the same
  // in both ways of reading.
  auto open = [&] { return webrig::htfs::File::Open([&] { return url; }, {}, {.Client = client}); };

  std::vector<double> lib, parallel, serial;
  for (int r = 0; r < rounds; ++r) {
    lib.push_back(Millis([&] {
      std::vector<std::jthread> ts;
      for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&, i] {
          const int64_t at = OffsetOf(i, threads) + 1;
          webrig::timeout::Request req{.URL = url};
          req.Headers.Set("Range", fmt::format("bytes={}-", at));
          webrig::timeout::Response resp = client->Do(std::move(req));
          std::vector<std::byte> buf(kChunk);
          core::io::ReadFull(*resp.Body, buf);
          resp.Close();
          check(buf, at);
        });
      }
    }));
    auto f = open();
    parallel.push_back(Millis([&] {
      std::vector<std::jthread> ts;
      for (int i = 0; i < threads; ++i) {
        ts.emplace_back([&, i] {
          const int64_t at = OffsetOf(i, threads) + 1;
          std::vector<std::byte> buf(kChunk);
          if (f->ReadAt(buf, at) != kChunk) std::abort();
          check(buf, at);
        });
      }
    }));
    f->Close();
    auto g = open();
    serial.push_back(Millis([&] {
      for (int i = 0; i < threads; ++i) {
        const int64_t at = OffsetOf(i, threads) + 1;
        std::vector<std::byte> buf(kChunk);
        if (g->ReadAt(buf, at) != kChunk) std::abort();
        check(buf, at);
      }
    }));
    g->Close();
  }
  fmt::print("{} reads of {} KiB, server answers after {} ms; median of {} rounds\n", threads, kChunk >> 10,
             delay.count(), rounds);
  fmt::print("{:<36} {:>10.1f} ms\n", "client alone, requests in parallel", Median(lib));
  fmt::print("{:<36} {:>10.1f} ms  ({:.2f}x the client alone)\n", "htfs ReadAt in parallel", Median(parallel),
             Median(parallel) / Median(lib));
  fmt::print("{:<36} {:>10.1f} ms\n", "htfs ReadAt one after another", Median(serial));
  return 0;
}
