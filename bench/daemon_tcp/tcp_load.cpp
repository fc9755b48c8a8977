// A load client for line-per-message JSON-RPC over TCP: `clients`
// keep-alive connections, each authenticated once and then keeping one
// request in flight for `seconds`. Prints one line:
//   clients=<n> requests=<n> rps=<n> p50_us=<n> p99_us=<n>
//
//   tcp_load <host:port> <secret> <clients> <seconds> [method [params]]
// (default: Version.Get with {}).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The host part must be a numeric IPv4 address, since inet_pton looks up no names. A failed
// connect ends the whole process, so a caller never sees that failure.
int Dial(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Nagle's algorithm could otherwise hold a small request back until earlier bytes are
  // acknowledged, and that wait would count as latency.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads up to and including the next line feed into *buf; false at EOF.
bool ReadLine(int fd, std::string* pending, std::string* line) {
  // One read may bring part of a line or several, so `pending` keeps the surplus and must be the
  // same string for every call on a connection. With "ab\ncd" in it, `line` becomes "ab", without
  // the line feed, and "cd" stays. A read error also gives false.
  for (;;) {
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      line->assign(*pending, 0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending->append(buf, size_t(n));
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  // write may take only part of the bytes, so the loop goes on from `off`.
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: tcp_load <host:port> <secret> <clients> <seconds> [method [params]]\n");
    return 2;
  }
  std::string addr = argv[1], secret = argv[2];
  int clients = std::stoi(argv[3]);
  double seconds = std::stod(argv[4]);
  const std::string method = argc > 5 ? argv[5] : "Version.Get";
  const std::string params = argc > 6 ? argv[6] : "{}";
  // Sized before the threads start, so each thread appends to its own element without a lock.
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(clients));
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      int fd = Dial(addr);
      std::string pending, line;
      WriteAll(fd, R"({"jsonrpc":"2.0","id":0,"method":"Meta.Authenticate","params":{"secret":")" + secret +
                       "\"}}\n");
      if (!ReadLine(fd, &pending, &line)) std::exit(1);
      // Counted after the authentication reply, so that connecting and authenticating stay out of
      // the timed span; clients and main all wait for the last one.
      ++ready;
      while (ready.load() < clients) std::this_thread::yield();
      std::vector<uint32_t>& lat = latencies[size_t(i)];
      // Id 0 went to authentication. `stop` is read only between requests, so one in flight is
      // still finished and recorded.
      for (int64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
        std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":")" + method + R"(","params":)" + params + "}\n";
        auto start = Clock::now();
        if (!WriteAll(fd, req) || !ReadLine(fd, &pending, &line)) break;
        lat.push_back(uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      }
      close(fd);
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // Joining first makes the unlocked latency vectors ready to read here.
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Needs `all` sorted. Ten samples at 0.99 give 9.9, cut to index 9, the largest; no samples give
  // 0.
  auto pct = [&](double p) { return all.empty() ? 0u : all[std::min(all.size() - 1, size_t(p * double(all.size())))]; };
  std::printf("clients=%d requests=%zu rps=%.0f p50_us=%u p99_us=%u\n", clients, all.size(),
              double(all.size()) / elapsed, pct(0.50), pct(0.99));
}
