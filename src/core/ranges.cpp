/*
 * Splits [0, n) into near-equal consecutive ranges and runs one on the calling thread and the rest
 * on helpers. Failures are parked per range and rethrown only after every helper has joined.
 */
#include "core/ranges.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace core {

int UsableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

size_t RangeCount(size_t n, size_t per_range, size_t max_ranges) {
  const size_t cores = size_t(UsableCPUs());
  return std::max<size_t>(1, std::min({max_ranges, per_range == 0 ? n : n / per_range, cores}));
}

void RunInRanges(size_t n, size_t ranges, const std::function<void(size_t, size_t, size_t)>& fn) {
  assert(ranges >= 1);
  std::vector<std::exception_ptr> failed(ranges);
  // Must not throw: an exception leaving a helper thread would terminate the process. Each range
  // writes only its own slot of `failed`, so no lock is needed. Seven items in three ranges split
  // as [0,2), [2,4), [4,7).
  auto run = [&](size_t k) {
    try {
      fn(k, n * k / ranges, n * (k + 1) / ranges);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;  // joined on the way out of this block
    helpers.reserve(ranges - 1);
    for (size_t k = 1; k < ranges; k++) {
      try {
        helpers.emplace_back(run, k);
      } catch (const std::system_error&) {
        run(k);  // no thread to be had: here, then
      }
    }
    run(0);
  }
  for (const auto& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace core
