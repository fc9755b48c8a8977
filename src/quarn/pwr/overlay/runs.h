// Finding long runs of equal bytes between two buffers, a word at a time.
// Private to the overlay package (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::pwr::overlay {

// Number of leading bytes a[i] == b[i]; n when all n are equal.
size_t CommonPrefix(const std::byte* a, const std::byte* b, size_t n);
// Number of trailing bytes equal: a[n-1] == b[n-1], a[n-2] == b[n-2] ...
size_t CommonSuffix(const std::byte* a, const std::byte* b, size_t n);

// Calls on_run(start, end) for each maximal run [start, end) of a[i] == b[i]
// within [0, n) longer than `min_len` (which must be at least kProbe - 1),
// in order. Differing stretches are crossed kProbe bytes at a time: a run
// of kProbe bytes or more holds a multiple of kProbe.
inline constexpr size_t kProbe = 4096;
template <class Fn>
void LongRuns(const std::byte* a, const std::byte* b, size_t n, size_t min_len, Fn&& on_run) {
  size_t floor = 0;  // no run found later starts before this
  for (size_t p = 0; p < n;) {
    if (a[p] != b[p]) {
      p += kProbe;
      continue;
    }
    size_t start = p - CommonSuffix(a + floor, b + floor, p - floor);
    size_t end = p + CommonPrefix(a + p, b + p, n - p);
    if (end - start > min_len) on_run(start, end);
    floor = end;
    p = (end / kProbe + 1) * kProbe;
  }
}

}  // namespace quarn::pwr::overlay
