// The binary record codec against the JSON codec on a checkpoint-like
// record that carries a 16 MiB brotli window: encode and decode times and
// encoded sizes side by side (counters), with a plain copy of the window as
// the floor.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "core/record/binary.h"
#include "core/record/describe.h"
#include "core/record/json.h"

namespace bench_binary {

struct BrotliState {
  int64_t InputOffset = 0;
  int64_t OutputOffset = 0;
  uint64_t BitReaderBufBits = 0;
  uint64_t BitReaderNumBits = 0;
  std::vector<int64_t> Dists;
  int64_t DictSize = 0;
  std::vector<std::byte> DictHist;
  int64_t DictWrPos = 0;
  int64_t DictRdPos = 0;
  bool DictFull = false;
};
VESTORIA_RECORD_DECL(BrotliState);
VESTORIA_RECORD(BrotliState) {
  FIELD(InputOffset);
  FIELD(OutputOffset);
  FIELD(BitReaderBufBits);
  FIELD(BitReaderNumBits);
  FIELD(Dists);
  FIELD(DictSize);
  FIELD(DictHist);
  FIELD(DictWrPos);
  FIELD(DictRdPos);
  FIELD(DictFull);
}

struct SourceState {
  int64_t Offset = 0;
  core::record::Variant Data;
};
VESTORIA_RECORD_DECL(SourceState);
VESTORIA_RECORD(SourceState) {
  FIELD(Offset);
  FIELD(Data);
}

struct EntryState {
  std::string CanonicalPath;
  int32_t Kind = 0;
  uint32_t Mode = 0;
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  int64_t WriteOffset = 0;
  std::string Linkname;
};
VESTORIA_RECORD_DECL(EntryState);
VESTORIA_RECORD(EntryState) {
  FIELD(CanonicalPath);
  FIELD(Kind);
  FIELD(Mode);
  FIELD(CompressedSize);
  FIELD(UncompressedSize);
  FIELD(WriteOffset);
  FIELD(Linkname);
}

struct ExtractorState {
  SourceState SourceCheckpoint;
  int64_t EntryIndex = 0;
  EntryState Entry;
  double Progress = 0;
};
VESTORIA_RECORD_DECL(ExtractorState);
VESTORIA_RECORD(ExtractorState) {
  FIELD(SourceCheckpoint);
  FIELD(EntryIndex);
  FIELD(Entry);
  FIELD(Progress);
}

constexpr size_t kWindow = (size_t{1} << 24) - 16;  // the largest brotli window

const ExtractorState& Sample() {
  static const ExtractorState* s = [] {
    core::record::RegisterVariant<BrotliState>("brotli");
    auto* c = new ExtractorState();
    BrotliState b;
    b.InputOffset = 123456789;
    b.OutputOffset = 987654321;
    b.BitReaderBufBits = 0x5a;
    b.BitReaderNumBits = 3;
    b.Dists = {16, 15, 11, 4};
    b.DictSize = static_cast<int64_t>(kWindow);
    b.DictHist.resize(kWindow);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= kWindow; i += 8) {
      uint64_t v = rng();
      std::memcpy(b.DictHist.data() + i, &v, 8);
    }
    b.DictWrPos = 4096;
    b.DictRdPos = 4000;
    b.DictFull = true;
    c->SourceCheckpoint = {.Offset = 55555, .Data = core::record::Variant::Of(std::move(b))};
    c->EntryIndex = 17;
    c->Entry = {.CanonicalPath = "data/level-17.pak", .Kind = 0, .Mode = 0644, .CompressedSize = 1 << 30,
                .UncompressedSize = int64_t{3} << 30, .WriteOffset = 987654321, .Linkname = ""};
    c->Progress = 0.3333;
    return c;
  }();
  return *s;
}


// Runs the binary and the JSON side once per iteration; the benchmark's own
// time is the binary side's.
template <class Binary, class Json>
void Compare(benchmark::State& state, Binary binary, Json json) {
  bench::SideBySide r = bench::RunSideBySide(state, binary, json);
  double bin_s = r.first_s;
  double json_s = r.second_s;
  double n = r.iterations;
  state.counters["binary_ms"] = bin_s / n * 1e3;
  state.counters["json_ms"] = json_s / n * 1e3;
  state.counters["json/binary"] = json_s / bin_s;
}

void SetSizes(benchmark::State& state) {
  state.counters["binary_bytes"] = static_cast<double>(core::record::EncodeBinary(Sample()).size());
  state.counters["json_bytes"] = static_cast<double>(core::record::ToJSON(Sample()).size());
}

void BM_Encode(benchmark::State& state) {
  const ExtractorState& c = Sample();
  Compare(
      state,
      [&] {
        std::vector<std::byte> out = core::record::EncodeBinary(c);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        std::string out = core::record::ToJSON(c);
        benchmark::DoNotOptimize(out.data());
      });
  SetSizes(state);
}
BENCHMARK(BM_Encode)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::vector<std::byte> bin = core::record::EncodeBinary(Sample());
  const std::string json = core::record::ToJSON(Sample());
  Compare(
      state,
      [&] {
        ExtractorState c;
        core::record::DecodeBinary(bin, &c);
        benchmark::DoNotOptimize(&c);
      },
      [&] {
        ExtractorState c;
        core::record::DecodeJSON(json, &c);
        benchmark::DoNotOptimize(&c);
      });
  SetSizes(state);
}
BENCHMARK(BM_Decode)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: one fresh copy of the window, as an encode or a decode must make.
void BM_CopyWindow(benchmark::State& state) {
  const std::vector<std::byte>& hist = Sample().SourceCheckpoint.Data.As<BrotliState>()->DictHist;
  for (auto _ : state) {
    std::vector<std::byte> copy(hist.begin(), hist.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hist.size()));
}
BENCHMARK(BM_CopyWindow)->Unit(benchmark::kMillisecond);

}  // namespace bench_binary

// Both sides of a comparison run in one iteration; freed memory stays in the
// process so that neither side pays the page faults of the other's frees
// (on a virtual machine those cost more than the codecs themselves).
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
