// The input every decoder benchmark compresses and decodes: a deterministic
// mix of text, binaries and already compressed data, built once per process
// and kept in memory.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/input.h"

namespace bench::decoders {

// The whole corpus, built on first use (about 100 MiB; set
// VESTORIA_CORPUS_MIB to a smaller whole number of MiB for quick runs).
// The bytes are the same in every run of the same size. The view stays
// valid until the process ends. Thread-safe.
// corpus.cpp also holds the main of decoders_bench: other files of this
// folder only register benchmarks.
std::span<const std::byte> Corpus();

// The three kinds of data the corpus is made of, each about a third of it,
// for benchmarks that report them apart. Same lifetime as Corpus().
enum class CorpusPart { kText, kBinary, kCompressed };
std::span<const std::byte> CorpusSlice(CorpusPart part);

// Records `seconds` spent decoding the whole corpus once per iteration:
// bytes processed and the "MB/s" counter, which it returns.
double ReportDecode(benchmark::State& state, double seconds);

// Seconds for a resumable reader, made by `open(input)` over `compressed`,
// to give the whole corpus; with `save_everywhere` it saves at every safe
// point. Aborts when the output is not the corpus's size.
template <class Open>
double TimeSaverReader(std::span<const std::byte> compressed, bool save_everywhere, Open open) {
  core::io::SpanInput in(compressed);
  std::vector<std::byte> buf(1 << 16);
  auto t0 = std::chrono::steady_clock::now();
  auto r = open(in);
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Speeds of one decoder's benchmarks, for the ratios they report.
struct Speeds {
  double lib = 0;
  double ours = 0;
};

// Bodies of "<decoder>_Ours" (counter "ratio": ours over the library's) and
// "<decoder>_OursSaving" (counter "save_share": the cost of saving at every
// safe point); `decode(save_everywhere)` gives the seconds of one decoding.
template <class Decode>
void RunOurs(benchmark::State& state, Speeds& speeds, Decode decode) {
  double seconds = 0;
  for (auto _ : state) seconds += decode(false);
  speeds.ours = ReportDecode(state, seconds);
  if (speeds.lib > 0) state.counters["ratio"] = speeds.ours / speeds.lib;
}
template <class Decode>
void RunOursSaving(benchmark::State& state, const Speeds& speeds, Decode decode) {
  double seconds = 0;
  for (auto _ : state) seconds += decode(true);
  double saving = ReportDecode(state, seconds);
  if (speeds.ours > 0) state.counters["save_share"] = speeds.ours / saving - 1;
}

// Registers the three benchmarks of a resumable decoder, in this order:
// "BM_<name>_<lib>", the library it stands beside (`decode_lib(z, buf)`
// decodes all of `z` through `buf` and returns the bytes it gave, aborting
// on a failure; each call is timed whole), then "BM_<name>_Ours" and
// "BM_<name>_OursSaving" for the reader `open(input)` makes (see RunOurs).
// `compressed()` builds its input on first use and keeps it. Returns true,
// so that a file registers with a namespace-scope initialiser.
template <class Z, class Open>
bool RegisterResumableDecoder(const std::string& name, const std::string& lib, const Z& (*compressed)(),
                              size_t (*decode_lib)(const Z& z, std::span<std::byte> buf), Open open) {
  auto* speeds = new Speeds;  // as long as the benchmarks, which are never unregistered
  auto decode_ours = [compressed, open](bool save_everywhere) {
    return TimeSaverReader(std::as_bytes(std::span(compressed())), save_everywhere, open);
  };
  benchmark::RegisterBenchmark(("BM_" + name + "_" + lib).c_str(), [=](benchmark::State& state) {
    const Z& z = compressed();
    std::vector<std::byte> buf(1 << 16);
    double seconds = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      size_t total = decode_lib(z, buf);
      benchmark::DoNotOptimize(total);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    speeds->lib = ReportDecode(state, seconds);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark(("BM_" + name + "_Ours").c_str(), [=](benchmark::State& state) {
    RunOurs(state, *speeds, decode_ours);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark(("BM_" + name + "_OursSaving").c_str(), [=](benchmark::State& state) {
    RunOursSaving(state, *speeds, decode_ours);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}

}  // namespace bench::decoders
