/*
 * NewPSA cuts the old data at fixed boundaries and sorts the suffixes of the parts in parallel;
 * PSA::Search later bisects each non-empty part and keeps the best match. Bytes and index share
 * one layout: the part [b, e) has its entries at elements b to e of the index, holding positions
 * relative to b. The storage is grown and the sort library loaded before the threads start.
 */
#include "quarn/bsdiff/psa.h"

#include <dlfcn.h>
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <optional>

#include "core/error.h"
#include "core/error_group.h"

namespace quarn::bsdiff {
namespace {

// libdivsufsort has no static archive in Debian; it is loaded on first use
// so that commands which never diff do not pay for it at start-up.
using SortFunc32 = decltype(&::divsufsort);
using SortFunc64 = decltype(&::divsufsort64);

// The handle stays open after success, since the returned pointer leads into the library and
// closing it could unmap the code.
template <class Func>
Func LoadSort(const char* library, const char* symbol) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw core::Errorf("loading {}: {}", library, why != nullptr ? why : "unknown error");
  }
  void* fn = ::dlsym(handle, symbol);
  if (fn == nullptr) throw core::Errorf("loading {}: no symbol {}", library, symbol);
  return reinterpret_cast<Func>(fn);
}

// The loaded function, or the load failure kept for every later call.
template <class Func>
struct Loaded {
  Func fn = nullptr;
  std::optional<core::Error> err;
};

// Turns the failure into a value: a static whose initialiser throws is tried again at the next
// call, while a stored error is final.
template <class Func>
Loaded<Func> TryLoad(const char* library, const char* symbol) {
  Loaded<Func> out;
  try {
    out.fn = LoadSort<Func>(library, symbol);
  } catch (const core::Error& e) {
    out.err = e;
  }
  return out;
}

SortFunc32 Sort32() {
  static const Loaded<SortFunc32> loaded = TryLoad<SortFunc32>("libdivsufsort.so.3", "divsufsort");
  if (loaded.err) throw *loaded.err;
  return loaded.fn;
}

SortFunc64 Sort64() {
  static const Loaded<SortFunc64> loaded = TryLoad<SortFunc64>("libdivsufsort64.so.3", "divsufsort64");
  if (loaded.err) throw *loaded.err;
  return loaded.fn;
}

// True when the suffix s compares below t byte-wise (a proper prefix
// compares below).
bool Below(std::span<const uint8_t> s, std::span<const uint8_t> t) {
  size_t n = std::min(s.size(), t.size());
  int c = n == 0 ? 0 : std::memcmp(s.data(), t.data(), n);
  if (c != 0) return c < 0;
  return s.size() < t.size();
}

template <class Index>
void SortPartition(const uint8_t* data, Index* sa, int64_t n) {
  if (n == 0) return;
  int rc = 0;
  if constexpr (sizeof(Index) == 4) {
    rc = Sort32()(data, sa, static_cast<saidx_t>(n));
  } else {
    rc = Sort64()(data, sa, static_cast<saidx64_t>(n));
  }
  if (rc != 0) throw core::Errorf("sorting suffixes of {} bytes: divsufsort failed ({})", n, rc);
}

}  // namespace

void SuffixStorage::Reserve(int64_t n) {
  if (size >= n) return;
  // Freed before the new block is made, so the two are not held at once; the contents are lost and
  // pointers into them go stale.
  bytes.reset();
  bytes.reset(new std::byte[static_cast<size_t>(n)]);
  size = n;
}

int64_t matchlen(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // x ^ y is not 0 here, as __builtin_ctzll requires. With little-endian words the lowest
    // differing bit lies in the first differing byte: a first difference in byte 3 gives a bit
    // from 24 to 31, and >> 3 makes it 3.
    if (x != y) return static_cast<int64_t>(i + (static_cast<size_t>(__builtin_ctzll(x ^ y)) >> 3));
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

template <class Index>
SearchResult search(const Index* S, std::span<const uint8_t> D, std::span<const uint8_t> t, int64_t st, int64_t en) {
  const int64_t m = static_cast<int64_t>(D.size());
  assert(m > 0 && 0 <= st && st <= en && en <= m);
  // Once moved, st marks a suffix below t and en one that is not. A gap of at least 2 puts x
  // strictly between them, so each step shrinks the range and S[x] stays inside the array.
  while (en - st >= 2) {
    int64_t x = st + (en - st) / 2;
    if (Below(D.subspan(static_cast<size_t>(S[x])), t)) {
      st = x;
    } else {
      en = x;
    }
  }
  // In sorted order the longest match of t sits next to the place where t would go, so only the
  // two neighbours are measured; a tie goes to en.
  if (en < m) {
    int64_t a = matchlen(D.subspan(static_cast<size_t>(S[st])), t);
    int64_t b = matchlen(D.subspan(static_cast<size_t>(S[en])), t);
    if (a > b) return {static_cast<int64_t>(S[st]), a};
    return {static_cast<int64_t>(S[en]), b};
  }
  return {static_cast<int64_t>(S[st]), 1};
}

template SearchResult search<int32_t>(const int32_t*, std::span<const uint8_t>, std::span<const uint8_t>, int64_t, int64_t);
template SearchResult search<int64_t>(const int64_t*, std::span<const uint8_t>, std::span<const uint8_t>, int64_t, int64_t);

SearchResult PSA::Search(std::span<const uint8_t> t) const {
  SearchResult best;
  for (int j = 0; j < p_; ++j) {
    int64_t b = boundaries_[static_cast<size_t>(j)];
    int64_t e = boundaries_[static_cast<size_t>(j) + 1];
    if (e == b) continue;
    auto part = buf_.subspan(static_cast<size_t>(b), static_cast<size_t>(e - b));
    SearchResult r = wide_ ? search(static_cast<const int64_t*>(index_) + b, part, t, 0, e - b)
                           : search(static_cast<const int32_t*>(index_) + b, part, t, 0, e - b);
    if (r.len > best.len) best = {b + r.pos, r.len};
  }
  return best;
}

PSA NewPSA(int p, std::span<const uint8_t> old, SuffixStorage& storage) {
  const int64_t n = static_cast<int64_t>(old.size());
  assert(p >= 1 && (p == 1 || n >= p));
  if (p < 1 || (p > 1 && n < p)) p = 1;
  PSA psa;
  psa.p_ = p;
  psa.buf_ = old;
  psa.wide_ = n >= kMax32BitOld;
  psa.boundaries_.resize(static_cast<size_t>(p) + 1);
  // For 10 bytes in 3 parts n / p is 3, so the boundaries are 0, 3, 6 and 10; position 2 found in
  // part 1 is then old position 5.
  for (int j = 0; j < p; ++j) psa.boundaries_[static_cast<size_t>(j)] = j * (n / p);
  psa.boundaries_[static_cast<size_t>(p)] = n;
  storage.Reserve(SuffixArrayBytes(n));
  psa.index_ = storage.bytes.get();

  // Load before starting threads so that a missing library is one error.
  if (n > 0) {
    if (psa.wide_) {
      Sort64();
    } else {
      Sort32();
    }
  }

  core::ErrorGroup sorters;
  for (int j = 0; j < p; ++j) {
    // j is copied because the loop changes it while tasks may run; psa and storage are shared by
    // reference, so Wait must come before the return. The parts write disjoint ranges of the
    // index, which is why no lock is taken.
    sorters.Go([&, j] {
      int64_t b = psa.boundaries_[static_cast<size_t>(j)];
      int64_t e = psa.boundaries_[static_cast<size_t>(j) + 1];
      if (psa.wide_) {
        SortPartition(old.data() + b, reinterpret_cast<int64_t*>(storage.bytes.get()) + b, e - b);
      } else {
        SortPartition(old.data() + b, reinterpret_cast<int32_t*>(storage.bytes.get()) + b, e - b);
      }
    });
  }
  sorters.Wait();
  return psa;
}

}  // namespace quarn::bsdiff
