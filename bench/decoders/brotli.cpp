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

double lib_mbps = 0, ours_mbps = 0;

void Report(benchmark::State& state, double seconds, double* out) {
  double bytes = double(Corpus().size()) * double(state.iterations());
  *out = bytes / seconds / 1e6;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MB/s"] = *out;
}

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
  Report(state, seconds, &lib_mbps);
}

double DecodeOurs(bool save_everywhere) {
  const auto& z = Compressed();
  core::io::SpanInput in(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(z.data()), z.size()));
  std::vector<std::byte> buf(1 << 16);
  auto t0 = Clock::now();
  auto r = vartl::brotli::NewSaverReader(in);
  if (save_everywhere) r->WantSave();
  size_t total = 0;
  for (;;) {
    auto res = r->Read(buf);
    total += res.n;
    if (res.status == core::io::ReadStatus::kEnd) break;
    if (res.status == core::io::ReadStatus::kReadyToSave) {
      benchmark::DoNotOptimize(r->Save());
      r->WantSave();
    }
  }
  if (total != Corpus().size()) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Brotli_Ours(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) seconds += DecodeOurs(false);
  Report(state, seconds, &ours_mbps);
  if (lib_mbps > 0) state.counters["ratio"] = ours_mbps / lib_mbps;
}

void BM_Brotli_OursSaving(benchmark::State& state) {
  double seconds = 0;
  double saving_mbps = 0;
  for (auto _ : state) seconds += DecodeOurs(true);
  Report(state, seconds, &saving_mbps);
  if (ours_mbps > 0) state.counters["save_share"] = ours_mbps / saving_mbps - 1;
}

BENCHMARK(BM_Brotli_Libbrotlidec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Brotli_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Brotli_OursSaving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
