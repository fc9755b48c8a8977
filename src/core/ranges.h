// Work over [0, n) shared out in consecutive ranges to a few threads, for
// many small independent steps (a system call per file, say).
//
// Thread safety: fn runs on several threads at once, each with its own
// range; what it writes per item must not be shared between ranges.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// The processors the calling thread may run on (its affinity mask, which
// threads inherit from the process), at least 1: fewer than the machine
// has when the process is pinned or confined to a CPU set, where more
// threads than that only time-slice.
int UsableCPUs();

// How many ranges of at least `per_range` items [0, n) makes: at most
// `max_ranges` and UsableCPUs(), at least 1.
size_t RangeCount(size_t n, size_t per_range, size_t max_ranges);

// Runs fn(k, begin, end) for the `ranges` consecutive ranges k of [0, n),
// range 0 on the calling thread and the others on threads of their own (on
// the calling thread too when no thread can be had), and returns when all
// have. Then rethrows the failure of the lowest range that failed, so that
// the caller meets the failure one thread going in order would have met
// first. REQUIRES: ranges >= 1.
void RunInRanges(size_t n, size_t ranges, const std::function<void(size_t k, size_t begin, size_t end)>& fn);

}  // namespace core
