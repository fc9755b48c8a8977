// The loopback test server of test_server.h (no tests of its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "webrig/timeout/test_server.h"

namespace webrig::timeout::testing {

namespace {

// Reads from fd into buf until `delim` appears; false on end or error.
bool ReadUntil(int fd, std::string& buf, std::string_view delim, size_t& pos) {
  // Searching comes before receiving: bytes left in buf by an earlier read may already hold the
  // delimiter, and a recv would then block on a peer that has nothing more to send.
  for (;;) {
    pos = buf.find(delim);
    if (pos != std::string::npos) return true;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    // This may take in bytes past the delimiter. Callers erase only what they used, so the rest
    // stays for the next part or the next request.
    buf.append(tmp, size_t(n));
  }
}

// Bytes already in buf count towards n, and buf may end up longer than n, so callers take their n
// bytes off the front themselves.
bool ReadExactly(int fd, std::string& buf, size_t n) {
  while (buf.size() < n) {
    char tmp[16384];
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf.append(tmp, size_t(got));
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one request; false when the connection ended first.
bool ReadRequest(int fd, std::string& buf, ServerRequest& req) {
  size_t end = 0;
  if (!ReadUntil(fd, buf, "\r\n\r\n", end)) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t a = first.find(' ');
  // The first and last space frame the target: in "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives "GET" and "/a". A line with one space or none is refused.
  size_t b = first.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  req.method = first.substr(0, a);
  req.target = first.substr(a + 1, b - a - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line end of its own.
    if (next == std::string::npos) next = head.size();
    std::string_view line(head.data() + pos, next - pos);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      req.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }

  if (EqualFold(req.headers.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le = 0;
      if (!ReadUntil(fd, buf, "\r\n", le)) return false;
      // strtoul stops at the first character that is no hex digit, so a chunk extension after the
      // size is ignored. For "5", seven bytes are awaited: the data and its line end. The chunk of
      // size 0 then takes the closing empty line and ends the loop.
      size_t size = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
      buf.erase(0, le + 2);
      if (!ReadExactly(fd, buf, size + 2)) return false;
      req.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (std::string cl = req.headers.Get("Content-Length"); !cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (!ReadExactly(fd, buf, n)) return false;
    req.body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

}  // namespace

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error return; otherwise SIGPIPE would end the test process.
bool Conn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool Conn::Respond(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    // Either header leaves the framing to the handler: it may announce 100 bytes and pass 10 to
    // act out a body cut short.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) has_length = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return Write(out);
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the listening socket and the port are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    // Setting the flag and shutting down the open connections under one lock leaves no gap: a
    // connection is either in open_fds_ by now, or AcceptLoop sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The acceptor has been joined, so no thread is added any more. The joins happen without the
    // lock, because Serve needs it to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ServerRequest> TestServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TestServer::WaitForStop(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, max, [this] { return stopping_; });
}

void TestServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.fetch_add(1);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  // Kept across requests, since one recv may bring the start of the next request along.
  std::string buf;
  for (;;) {
    ServerRequest req;
    if (!ReadRequest(fd, buf, req)) break;
    requests_.fetch_add(1);
    {
      // Recorded before the handler runs, so a test that has its response also finds the request
      // in Received().
      std::lock_guard lock(mu_);
      received_.push_back(req);
    }
    Conn conn(fd);
    handler_(req, conn);
    if (conn.Closing()) break;
  }
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has been given to something else since.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(open_fds_, fd);
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace webrig::timeout::testing
