/*
 * Counts equal bytes from the front or the back of two buffers in steps of 32 bytes, then 8, then
 * 1. Each coarser loop stops at a step that holds a difference, or when too few bytes remain, and
 * the finer loops after it narrow that down to the exact byte.
 */
#include "quarn/pwr/overlay/runs.h"

#include <cstring>

namespace quarn::pwr::overlay {

namespace {

// memcpy allows `p` any alignment. Byte order does not matter, since the words are only tested for
// equality.
uint64_t Load(const std::byte* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

size_t CommonPrefix(const std::byte* a, const std::byte* b, size_t n) {
  size_t i = 0;
  // Four words per step: the differing one is found byte-wise below.
  for (; i + 32 <= n; i += 32) {
    if (((Load(a + i) ^ Load(b + i)) | (Load(a + i + 8) ^ Load(b + i + 8)) | (Load(a + i + 16) ^ Load(b + i + 16)) |
         (Load(a + i + 24) ^ Load(b + i + 24))) != 0) {
      break;
    }
  }
  for (; i + 8 <= n && Load(a + i) == Load(b + i); i += 8) {
  }
  for (; i < n && a[i] == b[i]; i++) {
  }
  return i;
}

size_t CommonSuffix(const std::byte* a, const std::byte* b, size_t n) {
  size_t k = n;  // a[k..n) == b[k..n)
  for (; k >= 32; k -= 32) {
    if (((Load(a + k - 8) ^ Load(b + k - 8)) | (Load(a + k - 16) ^ Load(b + k - 16)) |
         (Load(a + k - 24) ^ Load(b + k - 24)) | (Load(a + k - 32) ^ Load(b + k - 32))) != 0) {
      break;
    }
  }
  for (; k >= 8 && Load(a + k - 8) == Load(b + k - 8); k -= 8) {
  }
  for (; k > 0 && a[k - 1] == b[k - 1]; k--) {
  }
  return n - k;
}

}  // namespace quarn::pwr::overlay
