// Our bzip2 decoder against libbz2 on the shared corpus (compressed once
// with libbz2 at level 9). The "ratio" counter of ours is its throughput
// over libbz2's; "save_share" is the extra time of a save at every safe
// point, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "corpus.h"
#include "zolder/bzip2/bzip2.h"

namespace bench::decoders {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<char>& Compressed() {
  static const std::vector<char> z = [] {
    auto data = Corpus();
    std::vector<char> out(data.size() + data.size() / 100 + 600);
    unsigned len = unsigned(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                      unsigned(data.size()), 9, 0, 0);
    if (rc != BZ_OK) std::abort();
    out.resize(len);
    return out;
  }();
  return z;
}

Speeds speeds;

void BM_Bzip2_Libbz2(benchmark::State& state) {
  const auto& z = Compressed();
  std::vector<char> buf(1 << 16);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bz_stream s{};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = const_cast<char*>(z.data());
    s.avail_in = unsigned(z.size());
    size_t total = 0;
    for (;;) {
      s.next_out = buf.data();
      s.avail_out = unsigned(buf.size());
      int rc = BZ2_bzDecompress(&s);
      total += buf.size() - s.avail_out;
      if (rc == BZ_STREAM_END) break;
      if (rc != BZ_OK) std::abort();
    }
    BZ2_bzDecompressEnd(&s);
    benchmark::DoNotOptimize(total);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  speeds.lib = ReportDecode(state, seconds);
}

double DecodeOurs(bool save_everywhere) {
  const auto& z = Compressed();
  return TimeSaverReader(std::as_bytes(std::span(z)), save_everywhere,
                         [](core::io::SpanInput& in) { return zolder::bzip2::NewSaverReader(in); });
}

void BM_Bzip2_Ours(benchmark::State& state) { RunOurs(state, speeds, DecodeOurs); }
void BM_Bzip2_OursSaving(benchmark::State& state) { RunOursSaving(state, speeds, DecodeOurs); }

BENCHMARK(BM_Bzip2_Libbz2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2_OursSaving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
