// Bytes fetched per byte read through the random-access HTTP file, for
// sequential, backward-sequential and random reads, with and without the
// read-back cache. The file is served from memory through a transport of
// our own, so the table counts bytes, not time.
//
//   ./htfs_bench
#include <fmt/core.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "webrig/htfs/htfs.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace {

constexpr int64_t kSize = 16 << 20;

// Both counters are set back to zero before each pass. Bytes are added as the body is read, not
// when a response is promised, so the unread tail of an abandoned response costs nothing here.
std::atomic<int64_t> fetched{0};
std::atomic<int64_t> requests{0};

class Body : public core::io::ReadCloser {
 public:
  Body(const std::string& data, size_t start) : data_(data), pos_(start) {}
  // Returns fewer bytes than asked near the end of the data and 0 at the end. The subtraction
  // cannot wrap as long as the starting offset is within the data.
  size_t Read(core::io::ByteSpan buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    fetched += static_cast<int64_t>(n);
    return n;
  }
  void Close() override {}

 private:
  // Borrowed from main through the transport, so the string there has to outlive every response
  // body.
  const std::string& data_;
  size_t pos_;
};

class MemTransport : public webrig::timeout::Transport {
 public:
  explicit MemTransport(const std::string& data) : data_(data) {}
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request& req) override {
    requests++;
    // Drops the six characters of "bytes=" and lets stoll stop at the dash, so "bytes=4096-" gives
    // 4096. An end offset in the header is ignored: the response always runs to the end of the
    // data.
    const int64_t start = std::stoll(req.Headers.Get("Range").substr(6));
    webrig::timeout::Response resp;
    resp.URL = req.URL;
    resp.StatusCode = 206;
    // The end offset is inclusive: a start of 4096 gives "bytes 4096-16777215/16777216" and a
    // content length of 16773120.
    resp.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, data_.size() - 1, data_.size()));
    resp.ContentLength = static_cast<int64_t>(data_.size()) - start;
    resp.Body = std::make_unique<Body>(data_, static_cast<size_t>(start));
    return resp;
  }

 private:
  const std::string& data_;
};

struct Pattern {
  const char* name;
  // The offsets of successive reads of `chunk` bytes.
  std::vector<int64_t> (*offsets)(int64_t chunk);
};

std::vector<int64_t> Sequential(int64_t chunk) {
  std::vector<int64_t> out;
  // Only whole chunks are listed. Both chunk sizes used divide the file evenly, giving 4096
  // offsets for 4 KiB and 256 for 64 KiB.
  for (int64_t off = 0; off + chunk <= kSize; off += chunk) out.push_back(off);
  return out;
}

std::vector<int64_t> Backward(int64_t chunk) {
  std::vector<int64_t> out = Sequential(chunk);
  std::reverse(out.begin(), out.end());
  return out;
}

// Random jumps, mostly near the last read (as an archive reader does).
std::vector<int64_t> Random(int64_t chunk) {
  // The fixed seed gives the passes with and without the cache the same offsets, so their figures
  // can be compared.
  std::mt19937_64 rng(1);
  std::vector<int64_t> out;
  int64_t at = 0;
  for (int i = 0; i < 4000; ++i) {
    if (rng() % 4 == 0) {
      at = static_cast<int64_t>(rng() % static_cast<uint64_t>(kSize - chunk));
    } else {
      // Moves by -256 KiB up to one byte short of +256 KiB; the clamp then keeps the whole chunk
      // inside the file.
      at += static_cast<int64_t>(rng() % (512 * 1024)) - 256 * 1024;
      at = std::clamp<int64_t>(at, 0, kSize - chunk);
    }
    out.push_back(at);
  }
  return out;
}

}  // namespace

int main() {
  std::string data(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  auto client = std::make_shared<webrig::timeout::Client>(std::make_shared<MemTransport>(data));
  const Pattern patterns[] = {{"sequential", Sequential}, {"backward", Backward}, {"random", Random}};

  fmt::print("{:<12} {:>8} {:>10} {:>16} {:>10} {:>16} {:>10}\n", "pattern", "chunk", "read", "fetched/read",
             "requests", "no cache f/r", "requests");
  std::vector<std::byte> buf;
  for (const Pattern& p : patterns) {
    for (int64_t chunk : {int64_t(4096), int64_t(64 * 1024)}) {
      buf.resize(static_cast<size_t>(chunk));
      double ratio[2];
      int64_t reqs[2];
      int64_t read = 0;
      // Pass 0 keeps the read-back cache and pass 1 forbids it; the same index selects the result
      // slots.
      for (int forbid = 0; forbid < 2; ++forbid) {
        // Reset before Open, so that any request made while opening is counted too.
        fetched = 0;
        requests = 0;
        auto f = webrig::htfs::File::Open([] { return std::string("http://mem/file"); }, {},
                                          {.Client = client, .ForbidBacktracking = forbid == 1});
        read = 0;
        for (int64_t off : p.offsets(chunk)) read += static_cast<int64_t>(f->ReadAt(buf, off));
        f->Close();
        // 1.0 means as many bytes were fetched as were returned; anything above that was fetched
        // and discarded, or fetched again.
        ratio[forbid] = double(fetched.load()) / double(read);
        reqs[forbid] = requests.load();
      }
      fmt::print("{:<12} {:>8} {:>10} {:>16.3f} {:>10} {:>16.3f} {:>10}\n", p.name, chunk, read, ratio[0], reqs[0],
                 ratio[1], reqs[1]);
    }
  }
  return 0;
}
