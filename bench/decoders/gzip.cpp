// Our gzip reader (inflate plus the member's CRC-32 and size check) against
// zlib's gzip decoding (inflate with its own check) on the shared corpus,
// compressed once by zlib at level 6. The "ratio" counter of ours is its
// throughput over zlib's; "save_share" is the extra time of a save at
// every safe point, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "corpus.h"
#include "zolder/gzip/gzip.h"

namespace bench::decoders {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<unsigned char>& Compressed() {
  static const std::vector<unsigned char> z = [] {
    auto data = Corpus();
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<unsigned char> out(deflateBound(&s, data.size()) + 64);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  }();
  return z;
}

Speeds speeds;

void BM_Gzip_Zlib(benchmark::State& state) {
  const auto& z = Compressed();
  std::vector<unsigned char> buf(1 << 16);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    z_stream s{};
    inflateInit2(&s, 15 + 16);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    size_t total = 0;
    for (;;) {
      s.next_out = buf.data();
      s.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&s, Z_NO_FLUSH);
      total += buf.size() - s.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) std::abort();
    }
    inflateEnd(&s);
    if (total != Corpus().size()) std::abort();
    benchmark::DoNotOptimize(total);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  speeds.lib = ReportDecode(state, seconds);
}

double DecodeOurs(bool save_everywhere) {
  const auto& z = Compressed();
  return TimeSaverReader(std::as_bytes(std::span(z)), save_everywhere,
                         [](core::io::SpanInput& in) { return zolder::gzip::NewSaverReader(in); });
}

void BM_Gzip_Ours(benchmark::State& state) { RunOurs(state, speeds, DecodeOurs); }
void BM_Gzip_OursSaving(benchmark::State& state) { RunOursSaving(state, speeds, DecodeOurs); }

BENCHMARK(BM_Gzip_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gzip_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gzip_OursSaving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
