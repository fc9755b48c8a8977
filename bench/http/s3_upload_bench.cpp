// The S3 upload path against `curl -T` into the same discarding loopback
// sink, which answers the multipart calls without checking signatures:
//   1. StreamUpload (parts of 5 MiB handed over whole, 5 in flight), fed
//      in 64 KiB writes (PIECE=<bytes> in the environment changes that)
//      (target: at least 0.9 of curl's throughput);
//   2. the upload manager alone, reading the body from memory;
//   3. the pipe hand-over alone (64 KiB writes, 5 MiB reads);
//   4. curl -T of a file of the same size (page-cached) in one PUT.
// Best of three each, interleaved. Prints throughputs and ratios; asserts
// nothing.
//
//   s3_upload_bench [bytes]   (default 1 GiB)
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../push_upload_sink.h"
#include "core/io/buffer.h"
#include "core/io/pipe.h"
#include "webrig/s3/client.h"
#include "webrig/s3/manager.h"
#include "webrig/s3/stream.h"

namespace {

using bench::Clock;
using bench::Since;
using bench::TimeCurl;

// Answers the multipart calls, without checking signatures.
std::pair<std::string, std::string> S3Answer(const bench::SinkRequest& req) {
  if (req.line.starts_with("POST") && req.line.find("?uploads") != std::string::npos) {
    return {"HTTP/1.1 200 OK",
            "<InitiateMultipartUploadResult><UploadId>bench</UploadId></InitiateMultipartUploadResult>"};
  }
  if (req.line.starts_with("POST"))
    return {"HTTP/1.1 200 OK", "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>"};
  if (req.line.starts_with("PUT")) return {"HTTP/1.1 200 OK\r\nETag: \"e\"", ""};
  return {"HTTP/1.1 200 OK", ""};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : (int64_t{1} << 30);
  bench::Sink sink(S3Answer);
  auto http = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  auto client = std::make_shared<webrig::s3::Client>(
      "us-east-1", webrig::s3::Credentials{"AKIDBENCH", "bench-secret", "bench-token"},
      webrig::s3::EndpointFromURL(sink.Base()), http);

  std::filesystem::path file = std::filesystem::temp_directory_path() / fmt::format("s3-bench-{}", ::getpid());
  const std::string data = bench::TestData(size, file.string());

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
      webrig::s3::StreamUpload up(client, "bucket", "stream");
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
  fmt::print("writes of {} B\n", std::getenv("PIECE") ? std::getenv("PIECE") : "65536");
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
