// A game's output through the native launcher's collectors against the
// same game writing to /dev/null: 1 GiB in 100-byte lines by default
// (LAUNCH_BENCH_BYTES to change it), through the process runner and two
// 40-line collectors. Prints both throughputs, their ratio and how much
// our resident memory grew. Run with the machine otherwise quiet:
//   flock -x /work/bench.lock build/bench/launch_output_bench
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "endpoints/launch/launchers/native/native.h"
#include "quisp/runner/runner.h"
#include "vaska/runtime.h"

namespace {

namespace native = endpoints::launch::launchers::native;

long MaxRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Seconds the child takes to write `bytes` of 100-byte lines to `out`
// (null: /dev/null inside the child).
double Run(long long bytes, core::io::Writer* out) {
  const std::string line(99, 'x');
  std::string script = "yes " + line + " | head -c " + std::to_string(bytes);
  if (out == nullptr) script += " > /dev/null";
  quisp::runner::RunnerParams p;
  p.Ctx = core::Background();
  p.FullTargetPath = "/bin/sh";
  p.Name = "sh";
  p.Args = {"-c", script};
  p.Runtime = vaska::CurrentRuntime();
  p.Stdout = out;
  const auto start = std::chrono::steady_clock::now();
  auto runner = quisp::runner::GetRunner(p);
  runner->Start();
  runner->Wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  long long bytes = 1LL << 30;
  if (const char* env = std::getenv("LAUNCH_BENCH_BYTES")) bytes = std::atoll(env);
  const double mib = double(bytes) / (1 << 20);
  Run(bytes / 16, nullptr);  // warm the page cache and the programs
  const double plain = Run(bytes, nullptr);
  const long rss_before = MaxRSSKiB();
  native::OutputCollector collector(40);
  const double collected = Run(bytes, &collector);
  collector.Finish();
  const long rss_after = MaxRSSKiB();
  std::printf("child to /dev/null:        %8.1f MiB/s (%.2f s)\n", mib / plain, plain);
  std::printf("child through collectors:  %8.1f MiB/s (%.2f s), %zu lines kept\n", mib / collected, collected,
              collector.Lines().size());
  std::printf("ratio (collectors / null): %8.2fx\n", plain / collected);
  std::printf("max RSS growth:            %8ld KiB\n", rss_after - rss_before);
  return 0;
}
