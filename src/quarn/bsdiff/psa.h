// The partitioned suffix array of the bsdiff differ: the old data cut into
// P partitions, each sorted on a thread of its own, and the search of the
// longest match of new data over all of them.
//
// Suffix positions are stored as 32-bit integers when the old data is
// below 2 GiB and as 64-bit integers above, in storage owned by the caller
// (so that a DiffContext reuses it across calls).
//
// Thread safety: a PSA is read-only once NewPSA has returned; Search may be
// called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quarn::bsdiff {

// Old data strictly below this length is indexed with 32-bit entries.
inline constexpr int64_t kMax32BitOld = int64_t{1} << 31;

// Bytes of suffix-array storage for old data of `n` bytes.
inline int64_t SuffixArrayBytes(int64_t n) { return n < kMax32BitOld ? 4 * n : 8 * n; }

// Suffix-array storage, grown on demand and never shrunk. Its bytes are not
// initialised: the sort writes every entry it reads.
struct SuffixStorage {
  std::unique_ptr<std::byte[]> bytes;
  int64_t size = 0;
  // Makes room for at least n bytes; keeps the storage when it already has.
  void Reserve(int64_t n);
};

// Length of the common prefix of a and b.
int64_t matchlen(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Range search over one sorted partition: S is its suffix array, D its bytes
// (m = D.size()), t the new data from the scan position, [st, en] the range
// of S still in question (en may be m, one past the last entry). Gives the
// position of the best suffix found in the partition and its match length;
// when the bisection reaches en = m the answer is S[st] with length 1 (no
// byte compared). REQUIRES: m > 0, 0 <= st <= en <= m.
struct SearchResult {
  int64_t pos = 0;
  int64_t len = 0;
};
template <class Index>
SearchResult search(const Index* S, std::span<const uint8_t> D, std::span<const uint8_t> t, int64_t st, int64_t en);

class PSA {
 public:
  // The number of partitions.
  int p() const { return p_; }
  // Partition j covers old bytes [boundaries()[j], boundaries()[j + 1]).
  const std::vector<int64_t>& boundaries() const { return boundaries_; }

  // The longest match of t (non-empty) over all partitions: the earliest
  // partition with the strictly greatest length wins; its old position is
  // absolute. A match never runs past its partition's end. (0, 0) when no
  // partition offers a length above 0 (always so for empty old data).
  SearchResult Search(std::span<const uint8_t> t) const;

 private:
  friend PSA NewPSA(int p, std::span<const uint8_t> old, SuffixStorage& storage);
  int p_ = 1;
  std::span<const uint8_t> buf_;
  std::vector<int64_t> boundaries_;
  const void* index_ = nullptr;  // int32_t or int64_t entries, one per old byte
  bool wide_ = false;
};

// Sorts `old` as `p` partitions (REQUIRES: p >= 1, and p == 1 unless
// old.size() >= p), one thread per partition: boundaries[j] = j * (n / p),
// the last partition takes the remainder. `storage` is grown to
// SuffixArrayBytes(n) when shorter (never shrunk); the PSA borrows it and
// `old`, which must stay unchanged while it is used. Throws core::Error
// when libdivsufsort cannot be loaded or fails.
PSA NewPSA(int p, std::span<const uint8_t> old, SuffixStorage& storage);

}  // namespace quarn::bsdiff
