// Our brotli decoder against libbrotlidec on the shared corpus (compressed
// once with libbrotlienc, quality 9, 22 window bits). The "ratio" counter
// of ours is its throughput over the library's; "save_share" is the extra
// time of a save at every meta-block boundary, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "corpus.h"
#include "vartl/brotli/brotli.h"

namespace bench::decoders {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> z = [] {
    auto data = Corpus();
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
    size_t len = out.size();
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &len, out.data())) {
      std::abort();
    }
    out.resize(len);
    return out;
  }();
  return z;
}

Speeds speeds;

void BM_Brotli_Libbrotlidec(benchmark::State& state) {
  const auto& z = Compressed();
  std::vector<uint8_t> buf(1 << 16);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const uint8_t* next_in = z.data();
    size_t avail_in = z.size();
    size_t total = 0;
    for (;;) {
      uint8_t* next_out = buf.data();
      size_t avail_out = buf.size();
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      total += buf.size() - avail_out;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
      if (rc == BROTLI_DECODER_RESULT_ERROR) std::abort();
    }
    BrotliDecoderDestroyInstance(s);
    benchmark::DoNotOptimize(total);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  speeds.lib = ReportDecode(state, seconds);
}

double DecodeOurs(bool save_everywhere) {
  const auto& z = Compressed();
  return TimeSaverReader(std::as_bytes(std::span(z)), save_everywhere,
                         [](core::io::SpanInput& in) { return vartl::brotli::NewSaverReader(in); });
}

void BM_Brotli_Ours(benchmark::State& state) { RunOurs(state, speeds, DecodeOurs); }
void BM_Brotli_OursSaving(benchmark::State& state) { RunOursSaving(state, speeds, DecodeOurs); }

BENCHMARK(BM_Brotli_Libbrotlidec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Brotli_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Brotli_OursSaving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
