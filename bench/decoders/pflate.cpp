// The parallel deflate writer against single-thread zlib at the same level
// (5, as the zip writer uses) on the shared corpus, on k = 1 .. nproc CPUs:
// the writer keeps its default queue (16 blocks) and the process is pinned
// to k CPUs while it runs. Counters: "speedup" is throughput over zlib's,
// "size_ratio" our output size over zlib's. Every figure is a mean over
// several runs: one run of zlib alone swings by 10% or more on a shared
// machine, and it divides every speed-up.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/io/buffer.h"
#include "corpus.h"
#include "tessel/pflate/pflate.h"

namespace bench::decoders {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLevel = 5;

double zlib_mbps = 0;
size_t zlib_size = 0;

class CountingWriter final : public core::io::Writer {
 public:
  void Write(core::io::ConstByteSpan data) override { n += data.size(); }
  size_t n = 0;
};

void BM_Deflate_Zlib(benchmark::State& state) {
  auto data = Corpus();
  std::vector<Bytef> out(compressBound(uLong(data.size())));
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    z_stream z{};
    deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    zlib_size = z.total_out;
    deflateEnd(&z);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  zlib_mbps = double(data.size()) * double(state.iterations()) / seconds / 1e6;
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["MB/s"] = zlib_mbps;
}

// Pins the process to its first k allowed CPUs until destroyed.
class CpuLimit {
 public:
  explicit CpuLimit(int k) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t only;
    CPU_ZERO(&only);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < k; cpu++) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &only);
        n++;
      }
    }
    sched_setaffinity(0, sizeof only, &only);
  }
  ~CpuLimit() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

void BM_Deflate_Pflate(benchmark::State& state) {
  auto data = Corpus();
  int k = int(state.range(0));
  CpuLimit limit(k);
  double seconds = 0;
  size_t size = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    CountingWriter out;
    auto w = tessel::pflate::Writer::NewWriter(out, kLevel);
    for (size_t i = 0; i < data.size(); i += 1 << 20) {
      w->Write(data.subspan(i, std::min<size_t>(1 << 20, data.size() - i)));
    }
    w->Close();
    size = out.n;
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double mbps = double(data.size()) * double(state.iterations()) / seconds / 1e6;
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["MB/s"] = mbps;
  if (zlib_mbps > 0) state.counters["speedup"] = mbps / zlib_mbps;
  if (zlib_size > 0) state.counters["size_ratio"] = double(size) / double(zlib_size);
}

BENCHMARK(BM_Deflate_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Deflate_Pflate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->DenseRange(1, std::max(1, int(std::thread::hardware_concurrency())));

}  // namespace
}  // namespace bench::decoders
