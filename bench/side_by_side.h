// Times two functions in the same benchmark iteration, so both see the same
// machine state; the iteration's own time is the first one's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

struct SideBySide {
  double first_s = 0;   // total seconds of the first function
  double second_s = 0;  // total seconds of the second function
  double iterations = 0;
};

// REQUIRES: the benchmark is registered with UseManualTime().
template <class First, class Second>
SideBySide RunSideBySide(benchmark::State& state, First first, Second second) {
  using Clock = std::chrono::steady_clock;
  SideBySide r;
  for (auto _ : state) {
    auto t0 = Clock::now();
    first();
    auto t1 = Clock::now();
    second();
    auto t2 = Clock::now();
    double a = std::chrono::duration<double>(t1 - t0).count();
    r.first_s += a;
    r.second_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
  }
  r.iterations = static_cast<double>(state.iterations());
  return r;
}

}  // namespace bench
