// BlockHash and BlockLibrary: an old build's blocks, looked up by weak hash
// while diffing.
//
// Thread safety: BlockHash is a value. A BlockLibrary is immutable once
// built; copies share it and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/io/io.h"

namespace quarn::wsync {

class Context;

// Bytes of an MD5 digest.
inline constexpr size_t kStrongHashSize = 16;

// The in-memory hash of one block of one file.
struct BlockHash {
  int64_t FileIndex = 0;
  int64_t BlockIndex = 0;
  uint32_t WeakHash = 0;
  // The block's length when shorter than the block size; 0 for a full
  // block and for the single empty block of an empty file.
  int32_t ShortSize = 0;
  // MD5 of the block's bytes (16 bytes for every hash the engine makes; a
  // hash read from outside may differ and then never matches).
  std::vector<std::byte> StrongHash;

  bool operator==(const BlockHash&) const = default;
};

class BlockLibrary {
 public:
  // An empty library: nothing matches.
  BlockLibrary();

  // NewBlockLibrary: every record of `hashes` under its weak hash, each
  // list in the order given (signature order).
  explicit BlockLibrary(std::vector<BlockHash> hashes);

  // Copies share the records. A move copies too, so no library is ever
  // left empty-handed.
  BlockLibrary(const BlockLibrary&) = default;
  BlockLibrary& operator=(const BlockLibrary&) = default;

  // The records whose weak hash is `weak`, in the order given; nullptr when
  // there are none. Valid as long as any copy of the library lives.
  const std::vector<BlockHash>* Candidates(uint32_t weak) const;

  // The block a window matches, or nullptr: among the records of weak hash
  // `weak` whose ShortSize is `short_size` and whose StrongHash is the
  // window's MD5, the earliest of old file `preferred_file_index` (unless
  // it is -1), else the earliest of all. An empty window matches nothing.
  // The window's MD5 is computed through `ctx` at most once, and only when
  // some record has that short size. Cost does not grow with the number of
  // records sharing a weak hash.
  // False when no record has weak hash `weak`; true when one may have. A
  // few bit operations: the diff asks this at every byte before looking up.
  bool MayContain(uint32_t weak) const {
    if (filter_ == nullptr) return false;
    const uint64_t slot = (uint64_t(weak) * 0x9E3779B97F4A7C15ULL) >> filter_shift_;
    return (filter_[slot >> 6] >> (slot & 63)) & 1;
  }

  const BlockHash* FindUniqueHash(uint32_t weak, core::io::ConstByteSpan window, int32_t short_size,
                                  int64_t preferred_file_index, Context& ctx) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;  // never null
  // Rep's filter bits (null when empty), kept here so MayContain inlines.
  const uint64_t* filter_ = nullptr;
  int filter_shift_ = 64;
};

// The same as the BlockLibrary constructor.
inline BlockLibrary NewBlockLibrary(std::vector<BlockHash> hashes) {
  return BlockLibrary(std::move(hashes));
}

}  // namespace quarn::wsync
