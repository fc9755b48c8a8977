// The block engine side by side with md5sum: signing a file (weak hash +
// MD5 per 64 KiB block, one thread) against `cat FILE | md5sum` over the
// same bytes, plus the parts on their own and the diff scan.
//
//   wsync_bench [MiB]     (default 256)
//
// Prints one table; the ratio column is md5sum's time over ours (above 1
// means we are faster).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/context.h"
#include "core/error.h"
#include "core/io/buffer.h"
#include "quarn/wsync/wsync.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::wsync::BlockHash;
using quarn::wsync::BlockLibrary;
using quarn::wsync::Context;
using quarn::wsync::Operation;

constexpr int kRounds = 3;

class FdReader final : public core::io::Reader {
 public:
  explicit FdReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw core::ErrnoError("open", path);
  }
  ~FdReader() override { ::close(fd_); }
  size_t Read(core::io::ByteSpan buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) throw core::ErrnoError("read", "");
    }
  }

 private:
  int fd_;
};

// Best of kRounds, in seconds.
template <class F>
double Best(F&& f) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void Row(const char* name, double mib, double ours, double theirs) {
  if (theirs > 0) {
    fmt::print("{:<34} {:>9.1f} MiB/s {:>9.1f} MiB/s {:>7.2f}x\n", name, mib / ours, mib / theirs, theirs / ours);
  } else {
    fmt::print("{:<34} {:>9.1f} MiB/s\n", name, mib / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 256;
  const size_t size = mib << 20;

  // Half random, half text-like repetitive data, so neither hash sees only
  // its best case.
  std::vector<std::byte> data(size);
  std::mt19937_64 gen(1);
  for (size_t i = 0; i < size / 2; i += 8) {
    uint64_t r = gen();
    std::memcpy(data.data() + i, &r, 8);
  }
  static const char kText[] = "the quick brown fox jumps over the lazy dog 0123456789\n";
  for (size_t i = size / 2; i < size; ++i) data[i] = std::byte(kText[i % (sizeof kText - 1)] ^ (i >> 20));

  char path[] = "/tmp/wsync_bench_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, data.data(), size) != ssize_t(size)) {
    std::perror("writing the input file");
    return 1;
  }
  ::close(fd);

  const std::string md5sum_cmd = fmt::format("cat {} | md5sum > /dev/null", path);
  std::system(md5sum_cmd.c_str());  // warm the page cache
  double md5sum_s = Best([&] {
    if (std::system(md5sum_cmd.c_str()) != 0) std::abort();
  });

  Context ctx;
  std::vector<BlockHash> hashes;
  double sign_s = Best([&] {
    hashes.clear();
    FdReader r(path);
    ctx.CreateSignature(core::Background(), 0, r, [&](const BlockHash& h) { hashes.push_back(h); });
  });

  const size_t block = size_t(quarn::wsync::kBlockSize);
  uint32_t sink = 0;
  double weak_s = Best([&] {
    for (size_t off = 0; off < size; off += block) sink += quarn::wsync::WeakHash({data.data() + off, block});
  });
  double md5_s = Best([&] {
    for (size_t off = 0; off < size; off += block) sink += uint32_t(ctx.UniqueHash({data.data() + off, block})[0]);
  });

  // Diff scans: the file against its own signature (every block matches)
  // and against an unrelated one (the rolling hash at every byte).
  BlockLibrary same(hashes);
  std::vector<BlockHash> other;
  {
    std::vector<std::byte> unrelated(64 << 20);
    for (auto& b : unrelated) b = std::byte(gen());
    core::io::BytesReader r{core::io::ConstByteSpan(unrelated)};
    ctx.CreateSignature(core::Background(), 0, r, [&](const BlockHash& h) { other.push_back(h); });
  }
  BlockLibrary unrelated_lib(other);
  int64_t ops = 0;
  auto count = [&](const Operation&) { ++ops; };
  Context diff;
  double diff_same_s = Best([&] {
    FdReader r(path);
    diff.ComputeDiff(r, same, count, 0);
  });
  double diff_none_s = Best([&] {
    FdReader r(path);
    diff.ComputeDiff(r, unrelated_lib, count, -1);
  });
  ::unlink(path);

  fmt::print("{} MiB, best of {} runs (sink {}, {} ops)\n", mib, kRounds, sink, ops);
  fmt::print("{:<34} {:>15} {:>15} {:>8}\n", "", "ours", "md5sum", "ratio");
  Row("signature (weak + MD5, from file)", double(mib), sign_s, md5sum_s);
  Row("MD5 per block (in memory)", double(mib), md5_s, md5sum_s);
  Row("weak hash per block (in memory)", double(mib), weak_s, 0);
  Row("diff, every block matches", double(mib), diff_same_s, 0);
  Row("diff, nothing matches", double(mib), diff_none_s, 0);
  return 0;
}
