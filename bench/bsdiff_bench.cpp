// bsdiff of a generated 64 MiB binary pair (or of two files given, such as
// two releases of a program): our differ (one partition and eight) against
// Debian's bsdiff, side by side. Each run is a child process of its own so
// that wall time and peak RSS are its alone. Our patch size is the framed
// control stream compressed with brotli at quality 9 (as a re-optimised
// patch is); bsdiff's is its bzip2 file.
//
// Two more rows split the size gap: our own controls laid out as Debian
// lays out its patch (control, diff and extra streams, each bzip2 -9) and
// as the same three streams under brotli 9. The first shows what our match
// choices cost against Debian's; the distance from it to our patch is the
// coder and the framing, which the patch format fixes.
//
//   bsdiff_bench [size-in-MiB]      (needs /usr/bin/bsdiff: Debian's bsdiff)
//   bsdiff_bench OLD NEW
#include <brotli/encode.h>
#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "quarn/bsdiff/diff.h"
#include "quarn/bsdiff/patch.h"
#include "quarn/wire/messages.h"

namespace {

using Bytes = std::vector<std::byte>;

// Code-like old data: tokens from a skewed vocabulary, with embedded
// 32-bit "addresses" that a rebuild shifts.
Bytes MakeOld(size_t size, std::mt19937& rng) {
  std::vector<std::string> vocab(4096);
  for (auto& w : vocab) {
    w.resize(4 + rng() % 13);
    for (auto& c : w) c = static_cast<char>(rng());
  }
  std::geometric_distribution<size_t> pick(0.002);
  Bytes out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const std::string& w = vocab[pick(rng) % vocab.size()];
    for (char c : w) out.push_back(std::byte(static_cast<uint8_t>(c)));
    if (rng() % 4 == 0) {
      uint32_t addr = static_cast<uint32_t>(out.size() / 3);
      for (int k = 0; k < 4; ++k) out.push_back(std::byte(static_cast<uint8_t>(addr >> (8 * k))));
    }
  }
  out.resize(size);
  return out;
}

// A rebuild: inserts, deletes and regions of shifted addresses.
Bytes MakeNew(const Bytes& old_data, std::mt19937& rng) {
  Bytes out;
  out.reserve(old_data.size() + old_data.size() / 20);
  size_t i = 0;
  while (i < old_data.size()) {
    size_t run = std::min<size_t>(old_data.size() - i, 64 * 1024 + rng() % (512 * 1024));
    size_t start = out.size();
    out.insert(out.end(), old_data.begin() + i, old_data.begin() + i + run);
    if (rng() % 3 == 0) {
      for (size_t k = start + 16; k + 4 < out.size(); k += 48 + rng() % 64) out[k] ^= std::byte{0x01};
    }
    i += run;
    switch (rng() % 4) {
      case 0:
        for (size_t k = 0, n = 100 + rng() % 4000; k < n; ++k) out.push_back(std::byte(static_cast<uint8_t>(rng())));
        break;
      case 1:
        i += std::min<size_t>(old_data.size() - i, 100 + rng() % 8000);
        break;
      default:
        break;
    }
  }
  return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

struct Result {
  double seconds = 0;
  long max_rss_kib = 0;
  long long patch_bytes = 0;
  bool ok = false;
};

// Runs fn in a child; the child writes the patch size to a pipe.
template <class Fn>
Result RunChild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long long size = fn();
    if (write(fds[1], &size, sizeof size) != sizeof size) _exit(2);
    _exit(size < 0 ? 1 : 0);
  }
  close(fds[1]);
  Result r;
  long long size = -1;
  if (read(fds[0], &size, sizeof size) != sizeof size) size = -1;
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.max_rss_kib = ru.ru_maxrss;
  r.patch_bytes = size;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && size >= 0;
  return r;
}

long long OurDiff(const std::string& old_path, const std::string& new_path, int partitions, bool verify,
                  bool compress = true) {
  core::io::OsFile o = core::io::Open(old_path);
  core::io::OsFile n = core::io::Open(new_path);
  quarn::bsdiff::DiffContext dc;
  dc.Partitions = partitions;
  quarn::bsdiff::DiffStats stats;
  dc.Stats = &stats;
  std::vector<quarn::wire::Control> series;

  // The framed controls go through a streaming brotli encoder, as a patch
  // writer's compressed stream would take them.
  BrotliEncoderState* br = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(br, BROTLI_PARAM_QUALITY, 9);
  BrotliEncoderSetParameter(br, BROTLI_PARAM_LGWIN, 22);
  long long compressed = 0;
  std::string frame;
  std::vector<uint8_t> out(1 << 16);
  auto push = [&](const std::string& bytes, BrotliEncoderOperation op) {
    size_t avail_in = bytes.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    for (;;) {
      size_t avail_out = out.size();
      uint8_t* next_out = out.data();
      if (!BrotliEncoderCompressStream(br, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) std::abort();
      compressed += static_cast<long long>(out.size() - avail_out);
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(br) &&
          (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(br))) {
        break;
      }
    }
  };
  double brotli_s = 0;
  std::string enc;
  auto t0 = std::chrono::steady_clock::now();
  dc.Do(o, n, [&](const quarn::wire::Message& m) {
    enc.clear();
    m.Encode(enc);
    frame.clear();
    for (uint64_t v = enc.size();; v >>= 7) {  // varint frame length
      frame.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    frame += enc;
    if (verify) {
      series.push_back(dynamic_cast<const quarn::wire::Control&>(m));
      return;
    }
    if (!compress) return;
    auto b0 = std::chrono::steady_clock::now();
    push(frame, BROTLI_OPERATION_PROCESS);
    brotli_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
  }, nullptr);
  push(std::string(), BROTLI_OPERATION_FINISH);
  BrotliEncoderDestroyInstance(br);
  auto t1 = std::chrono::steady_clock::now();
  if (verify) {
    Bytes old_data = ReadFile(old_path);
    Bytes new_data = ReadFile(new_path);
    quarn::bsdiff::PatchContext pc;
    core::io::BufferWriter w;
    size_t next = 0;
    core::io::BytesReader o2{core::io::ConstByteSpan(old_data)};
    pc.Patch(o2, w, static_cast<int64_t>(new_data.size()), [&](quarn::wire::Message& m) {
      dynamic_cast<quarn::wire::Control&>(m) = series.at(next++);
    });
    if (w.Size() != new_data.size() || std::memcmp(w.Bytes().data(), new_data.data(), new_data.size()) != 0) return -1;
    return 0;
  }
  std::fprintf(stderr, "  ours, %d partition(s): sort %.2f s, scan+write %.2f s (brotli %.2f s of it)\n", partitions,
               static_cast<double>(stats.TimeSpentSorting.Nanoseconds()) / 1e9,
               std::chrono::duration<double>(t1 - t0).count() -
                   static_cast<double>(stats.TimeSpentSorting.Nanoseconds()) / 1e9,
               brotli_s);
  return compressed;
}


// Our series (one partition) re-laid out in three streams, each compressed
// on its own: Debian's layout with bzip2 -9, or brotli 9. Gives the sum.
long long OurLayout(const std::string& old_path, const std::string& new_path, bool bzip2) {
  core::io::OsFile o = core::io::Open(old_path);
  core::io::OsFile n = core::io::Open(new_path);
  quarn::bsdiff::DiffContext dc;
  dc.Partitions = 1;
  std::string ctrl, add, extra;
  auto offt = [&](int64_t x) {  // bsdiff's sign-and-magnitude 8 bytes
    uint64_t y = x < 0 ? (static_cast<uint64_t>(-x) | (uint64_t{1} << 63)) : static_cast<uint64_t>(x);
    for (int k = 0; k < 8; ++k) ctrl.push_back(static_cast<char>(y >> (8 * k)));
  };
  dc.Do(o, n, [&](const quarn::wire::Message& m) {
    const auto& c = dynamic_cast<const quarn::wire::Control&>(m);
    if (c.Eof) return;
    offt(static_cast<int64_t>(c.Add.size()));
    offt(static_cast<int64_t>(c.Copy.size()));
    offt(c.Seek);
    add.append(reinterpret_cast<const char*>(c.Add.data()), c.Add.size());
    extra.append(reinterpret_cast<const char*>(c.Copy.data()), c.Copy.size());
  }, nullptr);
  long long total = 0;
  for (const std::string* s : {&ctrl, &add, &extra}) {
    if (bzip2) {
      unsigned int len = static_cast<unsigned int>(s->size() + s->size() / 50 + 1024);
      std::string out(len, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s->data()), static_cast<unsigned int>(s->size()),
                                   9, 0, 0) != BZ_OK) {
        return -1;
      }
      total += len;
    } else {
      size_t len = BrotliEncoderMaxCompressedSize(s->size()) + 1024;
      std::string out(len, '\0');
      if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s->size(),
                                 reinterpret_cast<const uint8_t*>(s->data()), &len,
                                 reinterpret_cast<uint8_t*>(out.data()))) {
        return -1;
      }
      total += static_cast<long long>(len);
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const bool given = argc > 2;
  size_t mib = argc == 2 ? std::strtoul(argv[1], nullptr, 10) : 64;
  char dir_template[] = "/tmp/bsdiff_bench.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string old_path = dir + "/old", new_path = dir + "/new", patch_path = dir + "/patch";
  {
    std::mt19937 rng(20261215);
    Bytes old_data = given ? ReadFile(argv[1]) : MakeOld(mib << 20, rng);
    Bytes new_data = given ? ReadFile(argv[2]) : MakeNew(old_data, rng);
    WriteFile(old_path, old_data);
    WriteFile(new_path, new_data);
    std::printf("%s: old %zu bytes, new %zu bytes\n", given ? "given pair" : "generated pair", old_data.size(),
                new_data.size());
    // Freed for real before the children fork, or each would count the
    // pair in its peak RSS.
  }

  Result verify = RunChild([&] { return OurDiff(old_path, new_path, 1, true); });
  std::printf("our series applies back to the new file: %s\n", verify.ok ? "yes" : "NO");

  Result debian = RunChild([&]() -> long long {
    execl("/usr/bin/bsdiff", "bsdiff", old_path.c_str(), new_path.c_str(), patch_path.c_str(), nullptr);
    return -1;
  });
  if (debian.ok || debian.patch_bytes < 0) {
    std::ifstream f(patch_path, std::ios::binary | std::ios::ate);
    debian.patch_bytes = f ? static_cast<long long>(f.tellg()) : -1;
    debian.ok = debian.patch_bytes > 0;
  }
  Result ours1 = RunChild([&] { return OurDiff(old_path, new_path, 1, false); });
  Result ours8 = RunChild([&] { return OurDiff(old_path, new_path, 8, false); });
  Result bare1 = RunChild([&] { return OurDiff(old_path, new_path, 1, false, false); });
  bare1.patch_bytes = 0;  // not compressed: its size column means nothing
  Result layout_bz = RunChild([&] { return OurLayout(old_path, new_path, true); });
  Result layout_br = RunChild([&] { return OurLayout(old_path, new_path, false); });

  std::printf("%-28s %10s %8s %12s %8s %10s %8s\n", "differ", "wall s", "ratio", "patch bytes", "ratio", "peak MiB",
              "ratio");
  auto row = [&](const char* name, const Result& r) {
    std::printf("%-28s %10.2f %8.3f %12lld %8.3f %10.1f %8.3f%s\n", name, r.seconds, r.seconds / debian.seconds,
                r.patch_bytes, static_cast<double>(r.patch_bytes) / static_cast<double>(debian.patch_bytes),
                static_cast<double>(r.max_rss_kib) / 1024.0,
                static_cast<double>(r.max_rss_kib) / static_cast<double>(debian.max_rss_kib), r.ok ? "" : "  FAILED");
  };
  row("debian bsdiff (bzip2)", debian);
  row("ours, 1 partition (br 9)", ours1);
  row("ours, 8 partitions (br 9)", ours8);
  row("ours, 1 partition, no brotli", bare1);
  std::printf("size split (times and memory of these rows mean nothing):\n");
  row("our controls, 3 streams bz2 9", layout_bz);
  row("our controls, 3 streams br 9", layout_br);
  std::remove(old_path.c_str());
  std::remove(new_path.c_str());
  std::remove(patch_path.c_str());
  rmdir(dir.c_str());
  return verify.ok && debian.ok && ours1.ok && ours8.ok && bare1.ok && layout_bz.ok && layout_br.ok ? 0 : 1;
}
