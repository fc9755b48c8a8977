// Our LZMA decoder against liblzma's raw LZMA1 decoder on the shared corpus
// (compressed once with liblzma's stand-alone encoder at preset 6). The
// "ratio" counter of ours is its throughput over liblzma's.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/io/buffer.h"
#include "corpus.h"
#include "lzma/lzma.h"

namespace bench::decoders {
namespace {

using Clock = std::chrono::steady_clock;

// Stand-alone layout with the size written in, so both sides stop there.
const std::vector<uint8_t>& Compressed() {
  // Built on the first call and kept for the life of the process, so both benchmarks decode the
  // same bytes and neither timed loop pays for the compression.
  static const std::vector<uint8_t> z = [] {
    auto data = Corpus();
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) std::abort();
    // Half as much room again plus 4096 bytes, because the single LZMA_FINISH call below has to
    // reach the end of the stream; if the buffer filled up first, it would return LZMA_OK and the
    // run would abort.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    uint64_t size = data.size();
    // The encoder marks the size as unknown with eight 0xFF bytes. They are overwritten in
    // little-endian order, so a size of 0x1234 puts 0x34 in byte 5 and 0x12 in byte 6.
    for (int i = 0; i < 8; i++) out[5 + size_t(i)] = uint8_t(size >> (8 * i));
    return out;
  }();
  return z;
}

Speeds speeds;

void BM_Lzma_Liblzma(benchmark::State& state) {
  const auto& z = Compressed();
  std::vector<uint8_t> buf(1 << 16);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Raw LZMA1 after the 13-byte header, with the header's properties.
    lzma_options_lzma opt{};
    uint32_t dict = uint32_t(z[1]) | uint32_t(z[2]) << 8 | uint32_t(z[3]) << 16 | uint32_t(z[4]) << 24;
    opt.dict_size = dict;
    // The first header byte packs (pb * 5 + lp) * 9 + lc, so 93 unpacks to lc 3, lp 0 and pb 2.
    opt.lc = z[0] % 9;
    opt.lp = (z[0] / 9) % 5;
    opt.pb = z[0] / 45;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) std::abort();
    s.next_in = z.data() + 13;
    s.avail_in = z.size() - 13;
    size_t total = 0;
    // The raw decoder is not told the size, so the loop counts the output itself and stops at the
    // corpus size. Each round overwrites buf.
    while (total < Corpus().size()) {
      s.next_out = buf.data();
      s.avail_out = buf.size();
      lzma_ret rc = lzma_code(&s, LZMA_RUN);
      total += buf.size() - s.avail_out;
      if (rc == LZMA_STREAM_END) break;
      if (rc != LZMA_OK) std::abort();
    }
    lzma_end(&s);
    benchmark::DoNotOptimize(total);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  speeds.lib = ReportDecode(state, seconds);
}

void BM_Lzma_Ours(benchmark::State& state) {
  const auto& z = Compressed();
  std::vector<std::byte> buf(1 << 16);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = lzma::NewReader(std::make_unique<core::io::SpanInput>(
        core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(z.data()), z.size())));
    size_t total = 0;
    for (;;) {
      size_t n = r->Read(buf);
      if (n == 0) break;
      total += n;
    }
    r->Close();
    if (total != Corpus().size()) std::abort();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  speeds.ours = ReportDecode(state, seconds);
  // Left out when the liblzma benchmark has not run, for instance when a filter excludes it, since
  // speeds.lib is then still zero.
  if (speeds.lib > 0) state.counters["ratio"] = speeds.ours / speeds.lib;
}

// Registered first because benchmarks run in registration order by default, and the ratio needs
// speeds.lib to be set already.
BENCHMARK(BM_Lzma_Liblzma)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lzma_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench::decoders
