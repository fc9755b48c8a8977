// The S3 upload path against `curl -T` into the same discarding loopback
// sink, which answers the multipart calls without checking signatures:
//   1. StreamUpload (4 KiB buffer, pipe, parts of 5 MiB, 5 in flight), fed
//      in 64 KiB writes (PIECE=<bytes> in the environment changes that;
//      BUFFER=<bytes> its buffer) (target: at least 0.9 of curl's throughput);
//   2. the upload manager alone, reading the body from memory;
//   3. the pipe hand-over alone (64 KiB writes, 5 MiB reads);
//   4. curl -T of a file of the same size (page-cached) in one PUT.
// Best of three each, interleaved. Prints throughputs and ratios; asserts
// nothing.
//
//   s3_upload_bench [bytes]   (default 1 GiB)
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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/io/buffer.h"
#include "core/io/pipe.h"
#include "webrig/s3/client.h"
#include "webrig/s3/manager.h"
#include "webrig/s3/stream.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// HTTP/1.1 keep-alive sink: reads every body (answering Expect:
// 100-continue) and throws it away; answers the multipart calls.
class Sink {
 public:
  Sink() {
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
  int64_t Received() const { return received_.load(); }

 private:
  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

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
      std::string head = Lower(buf.substr(0, end + 2));
      std::string request_line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, end + 4);
      int64_t length = 0;
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::atoll(head.c_str() + at + 17);
      }
      if (head.find("\r\nexpect: 100-continue") != std::string::npos) {
        if (!Send(c, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      int64_t taken = std::min<int64_t>(length, int64_t(buf.size()));
      buf.erase(0, size_t(taken));
      int64_t left = length - taken;
      while (left > 0) {
        ssize_t n = ::recv(c, sink.data(), size_t(std::min<int64_t>(left, int64_t(sink.size()))), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        left -= n;
      }
      received_ += length;
      std::string body;
      std::string extra;
      if (request_line.starts_with("POST") && request_line.find("?uploads") != std::string::npos) {
        body = "<InitiateMultipartUploadResult><UploadId>bench</UploadId></InitiateMultipartUploadResult>";
      } else if (request_line.starts_with("POST")) {
        body = "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>";
      } else if (request_line.starts_with("PUT")) {
        extra = "ETag: \"e\"\r\n";
      }
      if (!Send(c, fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", extra, body.size(), body))) {
        break;
      }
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

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> received_{0};
};

// Seconds `curl -s -T file url` takes; negative when curl fails.
double TimeCurl(const std::string& file, const std::string& url) {
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-T", file.c_str(), url.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : (int64_t{1} << 30);
  Sink sink;
  auto http = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  auto client = std::make_shared<webrig::s3::Client>(
      "us-east-1", webrig::s3::Credentials{"AKIDBENCH", "bench-secret", "bench-token"},
      webrig::s3::EndpointFromURL(sink.Base()), http);

  std::string data(size_t(size), '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  std::filesystem::path file = std::filesystem::temp_directory_path() / fmt::format("s3-bench-{}", ::getpid());
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (size_t at = 0; at < data.size();) {
      ssize_t w = ::write(fd, data.data() + at, data.size() - at);
      if (w <= 0) break;
      at += size_t(w);
    }
    ::close(fd);
  }

  const size_t buffer = std::getenv("BUFFER") ? size_t(std::atoll(std::getenv("BUFFER")))
                                              : webrig::s3::StreamUpload::kDefaultBufferSize;
  double best_stream = 1e30, best_manager = 1e30, best_curl = 1e30, best_pipe = 1e30;
  for (int round = 0; round < 3; ++round) {
    // The hand-over alone: 64 KiB writes through the pipe into 5 MiB reads.
    auto start = Clock::now();
    {
      auto [reader, writer] = core::io::Pipe();
      std::thread producer([&w = writer, &data] {
        for (size_t at = 0; at < data.size(); at += 64 << 10) {
          w.Write(core::io::AsBytes(std::string_view(data).substr(at, 64 << 10)));
        }
        w.Close();
      });
      std::string part(5 << 20, '\0');
      while (reader.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(part.data()), part.size())) > 0) {
      }
      producer.join();
    }
    best_pipe = std::min(best_pipe, Since(start));

    start = Clock::now();
    {
      webrig::s3::StreamUpload up(client, "bucket", "stream", {}, buffer);
      const size_t kPiece = std::getenv("PIECE") ? size_t(std::atoll(std::getenv("PIECE"))) : size_t(64 << 10);
      for (size_t at = 0; at < data.size(); at += kPiece) {
        up.Write(core::io::AsBytes(std::string_view(data).substr(at, kPiece)));
      }
      up.Close();
    }
    best_stream = std::min(best_stream, Since(start));

    start = Clock::now();
    core::io::BytesReader body{std::string_view(data)};
    webrig::s3::Upload(*client, core::Context(), "bucket", "manager", body);
    best_manager = std::min(best_manager, Since(start));

    double c = TimeCurl(file.string(), sink.Base() + "/bucket/curl");
    if (c > 0) best_curl = std::min(best_curl, c);
  }
  std::filesystem::remove(file);

  const double mib = double(size) / (1 << 20);
  fmt::print("buffer {} B, writes of {} B\n", buffer,
             std::getenv("PIECE") ? std::getenv("PIECE") : "65536");
  fmt::print("{:.0f} MiB: StreamUpload {:.0f} MiB/s, manager alone {:.0f} MiB/s, pipe alone {:.0f} MiB/s", mib,
             mib / best_stream, mib / best_manager, mib / best_pipe);
  if (best_curl < 1e30) {
    fmt::print(", curl -T {:.0f} MiB/s; ratio stream/curl {:.3f} (target >= 0.9), manager/curl {:.3f}\n",
               mib / best_curl, best_curl / best_stream, best_curl / best_manager);
  } else {
    fmt::print(", curl -T failed\n");
  }
  return 0;
}
