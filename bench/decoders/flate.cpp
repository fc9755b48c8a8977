// Our inflate, read the way installs read it (a deflate source over a seek
// source), against zlib's inflate fed 4 KiB reads and libdeflate's one-shot
// decoder, over the same streams. Compressed (level 6) and stored (level 0)
// streams are reported apart; the x_zlib and x_libdeflate counters are our
// speed over theirs.
// BM_FlateSourceSaveEveryBlock measures a checkpoint at every safe point;
// its save_share counter is the share of decode time that saving costs.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/io/buffer.h"
#include "corpus.h"
#include "keplin/flate_source.h"
#include "keplin/seek_source.h"

namespace bench::decoders {
namespace {

using Bytes = std::vector<std::byte>;

// Decodes the same raw deflate streams with three decoders and compares their speed. RawDeflate
// makes a stream and Stream keeps it per level; OursOnce, ZlibOnce and LibdeflateOnce each decode
// one from start to end. BM_FlateSource divides library times, measured once per level and cached,
// by its own, while the other benchmarks time a library alone or the cost of saving.
Bytes RawDeflate(std::span<const std::byte> in, int level) {
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or checksum;
  // ZlibOnce must pass the same -15 to read it.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit for the output, so one deflate call with Z_FINISH can
  // complete the stream. The vector is then cut to the bytes really written.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Streams made once per process: level 6 and level 0 of the corpus.
const Bytes& Stream(int level) {
  static std::mutex mu;
  static std::map<int, Bytes*> made;
  // Held while the stream is being compressed, so a second caller waits instead of doing the work
  // again. The vectors are never freed, which keeps the returned reference valid after the lock is
  // released.
  std::lock_guard<std::mutex> lock(mu);
  Bytes*& b = made[level];
  if (b == nullptr) b = new Bytes(RawDeflate(Corpus(), level));
  return *b;
}

size_t OursOnce(const Bytes& s, bool save_every_block, int64_t* saves = nullptr) {
  core::io::BytesReader rs{core::io::ConstByteSpan(s.data(), s.size())};
  auto inner = keplin::seeksource::NewWithSize(rs, static_cast<int64_t>(s.size()));
  auto src = keplin::flatesource::New(*inner);
  int64_t n_saves = 0;
  if (save_every_block) {
    // The checkpoints are only counted and then dropped, so the measured cost is that of making
    // them, not of storing them.
    src->SetSourceSaveConsumer(std::make_shared<keplin::CallbackSourceSaveConsumer>(
        [&](std::shared_ptr<keplin::SourceCheckpoint>) { ++n_saves; }));
  }
  src->Resume(nullptr);
  size_t total = 0;
  while (true) {
    if (save_every_block) src->WantSave();
    core::io::ConstByteSpan v = src->Borrow();
    // An empty view marks the end of the data. Otherwise the whole view is consumed, so the next
    // Borrow moves on.
    if (v.empty()) break;
    benchmark::DoNotOptimize(v.data());
    total += v.size();
    src->Consume(v.size());
  }
  if (saves) *saves = n_saves;
  return total;
}

size_t ZlibOnce(const Bytes& s) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::vector<unsigned char> out(32768);
  size_t pos = 0, total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      // New input is given only once the last piece is used up. A stream of 10,000 bytes arrives
      // as 4096, 4096 and 1808.
      size_t n = std::min<size_t>(4096, s.size() - pos);
      if (n == 0) break;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(s.data() + pos));
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // The output buffer is offered afresh each round, so what inflate left unused tells how much
    // this round produced.
    total += out.size() - z.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  return total;
}

// One warm-up run (page faults of the output, caches), then one timed run.
double Seconds(size_t (*f)(const Bytes&), const Bytes& s) {
  benchmark::DoNotOptimize(f(s));
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f(s));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t LibdeflateOnce(const Bytes& s) {
  // libdeflate decodes in one shot and needs room for the entire output. The buffer is allocated
  // once and kept, so the warm-up run in Seconds takes its page faults.
  static std::vector<std::byte>* out = new std::vector<std::byte>(Corpus().size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t got = 0;
  libdeflate_deflate_decompress(d, s.data(), s.size(), out->data(), out->size(), &got);
  libdeflate_free_decompressor(d);
  return got;
}

double LibdeflateSeconds(int level) {
  static std::mutex mu;
  static std::map<int, double> cache;
  // The lock covers the measurement too, so a level is timed once and later callers get the stored
  // figure. ZlibSeconds works the same way.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(level);
  if (it != cache.end()) return it->second;
  return cache[level] = Seconds(LibdeflateOnce, Stream(level));
}

double ZlibSeconds(int level) {
  static std::mutex mu;
  static std::map<int, double> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(level);
  if (it != cache.end()) return it->second;
  return cache[level] = Seconds(ZlibOnce, Stream(level));
}

void BM_FlateSource(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  // The stream and both library times are obtained before the clock starts, which keeps
  // compression and the reference runs out of our figure.
  const Bytes& s = Stream(level);
  double zlib = ZlibSeconds(level);
  double libdeflate = LibdeflateSeconds(level);
  size_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  int64_t iters = 0;
  for (auto _ : state) {
    total = OursOnce(s, false);
    ++iters;
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / iters;
  state.SetBytesProcessed(static_cast<int64_t>(total) * iters);
  // The decoders handle the same stream, so the speed ratio is the inverse ratio of times: 0.4 s
  // for zlib against 0.2 s for ours gives 2.
  state.counters["x_zlib"] = zlib / ours;
  state.counters["x_libdeflate"] = libdeflate / ours;
  state.SetLabel(level == 0 ? "stored" : "compressed");
}

void BM_ZlibInflate4K(benchmark::State& state) {
  const Bytes& s = Stream(static_cast<int>(state.range(0)));
  size_t total = 0;
  for (auto _ : state) total = ZlibOnce(s);
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
  state.SetLabel(state.range(0) == 0 ? "stored" : "compressed");
}

void BM_Libdeflate(benchmark::State& state) {
  const Bytes& s = Stream(static_cast<int>(state.range(0)));
  // The buffer and the decompressor are set up before the loop, so only decoding is timed.
  std::vector<std::byte> out(Corpus().size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t got = 0;
    libdeflate_deflate_decompress(d, s.data(), s.size(), out.data(), out.size(), &got);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(out.size()) * state.iterations());
  state.SetLabel(state.range(0) == 0 ? "stored" : "compressed");
}

void BM_FlateSourceSaveEveryBlock(benchmark::State& state) {
  keplin::flatesource::RegisterTypes();
  const Bytes& s = Stream(6);
  auto t_plain0 = std::chrono::steady_clock::now();
  // The plain time comes from this single run, made before the timed loop, and serves as the
  // baseline for save_share.
  OursOnce(s, false);
  double plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_plain0).count();
  size_t total = 0;
  int64_t saves = 0, iters = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    total = OursOnce(s, true, &saves);
    ++iters;
  }
  double with = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / iters;
  state.SetBytesProcessed(static_cast<int64_t>(total) * iters);
  state.counters["saves"] = static_cast<double>(saves);
  // The extra time is divided by the time with saving: 0.5 s against a plain 0.4 s gives 0.2.
  // RunOursSaving in corpus.h divides by the plain time and would give 0.25, so the two counters
  // are not directly comparable.
  state.counters["save_share"] = (with - plain) / with;
}

// The Arg values are the compression levels that the bodies read through state.range(0).
BENCHMARK(BM_FlateSource)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflate4K)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libdeflate)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlateSourceSaveEveryBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
