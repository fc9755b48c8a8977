// One ResumableUpload (256 KiB blocks, groups of up to 64 per PUT) against
// `curl -T` of a file of the same size (page-cached) into the same
// discarding loopback sink, which answers the session's ranges as the
// storage does (308 with the committed range, 200 for the final group).
// Best of three each, interleaved; prints throughputs and the ratio
// (target: at least 0.9 of curl's throughput). The S3 path is measured
// the same way by s3_upload_bench.
//
//   push_upload_bench [bytes]   (default 1 GiB; PIECE=<bytes> sets the write size, 64 KiB)
#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "push_upload_sink.h"
#include "webrig/uploader/uploader.h"

namespace {

// "bytes a-b/*": 308 with bytes=0-b; "bytes a-b/n" or none: 200.
std::pair<std::string, std::string> SessionAnswer(const bench::SinkRequest& req) {
  std::string range = req.Header("content-range");
  if (range.ends_with("/*")) {
    size_t dash = range.find('-');
    if (range == "bytes */*" || dash == std::string::npos) return {"HTTP/1.1 308 Resume Incomplete", ""};
    std::string last = range.substr(dash + 1, range.size() - dash - 3);
    return {"HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-" + last, ""};
  }
  return {"HTTP/1.1 200 OK", "{}"};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : (int64_t{1} << 30);
  const size_t piece = std::getenv("PIECE") ? size_t(std::atoll(std::getenv("PIECE"))) : size_t(64 << 10);
  bench::Sink sink(SessionAnswer);

  std::filesystem::path file = std::filesystem::temp_directory_path() / fmt::format("push-bench-{}", ::getpid());
  const std::string data = bench::TestData(size, file.string());

  double best_upload = 1e30, best_curl = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto start = bench::Clock::now();
    {
      auto up = webrig::uploader::NewResumableUpload(sink.Base() + "/session");
      for (size_t at = 0; at < data.size(); at += piece) {
        up->Write(core::io::AsBytes(std::string_view(data).substr(at, piece)));
      }
      up->Close();
    }
    best_upload = std::min(best_upload, bench::Since(start));
    double c = bench::TimeCurl(file.string(), sink.Base() + "/curl");
    if (c > 0) best_curl = std::min(best_curl, c);
  }
  std::filesystem::remove(file);

  const double mib = double(size) / (1 << 20);
  fmt::print("{:.0f} MiB in writes of {} B: ResumableUpload {:.0f} MiB/s", mib, piece, mib / best_upload);
  if (best_curl < 1e30) {
    fmt::print(", curl -T {:.0f} MiB/s; ratio upload/curl {:.3f} (target >= 0.9)\n", mib / best_curl,
               best_curl / best_upload);
  } else {
    fmt::print(", curl -T failed\n");
  }
  return 0;
}
