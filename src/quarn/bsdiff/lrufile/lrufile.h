// A read cache over one seekable source: fixed-size chunks held in a fixed
// number of slots, replaced in least-recently-used order. The bsdiff
// applier reads its old file through it, because Add regions jump back and
// forth over the old data.
//
// Thread safety: a File serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/io.h"

namespace quarn::bsdiff::lrufile {

// Chunk lookups since the last Reset.
struct Stats {
  int64_t Hits = 0;    // served from a slot
  int64_t Misses = 0;  // had to read the source
};

class File : public core::io::ReadSeeker {
 public:
  // Re-targets the cache onto `rs` (borrowed: it must outlive every later
  // Read and Seek until the next Reset). Measures rs's length by seeking to
  // its end; when that seek throws, the error passes up and the cache is
  // left as it was. On success the offset is 0, every slot is free and the
  // counters are 0. rs is not moved back to its start: every chunk fill
  // seeks before it reads.
  virtual void Reset(core::io::ReadSeeker& rs) = 0;

  // Reads up to buf.size() bytes at the offset, chunk by chunk. Returns
  // fewer bytes only where the source ends (then 0 on the next call).
  // Errors of the source pass up (the bytes already delivered are lost
  // with them); after such a failure the cache is not trusted before the
  // next Reset. Throws "internal error: could not find room in lrufile
  // cache" before the first Reset.
  size_t Read(core::io::ByteSpan buf) override = 0;

  // Moves the offset; an offset in [0, length] is taken and returned.
  // Outside it the offset becomes 0 and throws "invalid seek to %d, must
  // be in [0,%d]"; a whence other than 0, 1, 2 throws "invalid whence: %d"
  // and leaves the offset unchanged.
  int64_t Seek(int64_t offset, core::io::Whence whence) override = 0;

  // The counters as they stand.
  virtual Stats GetStats() const = 0;
};

// A cache of `num_entries` chunks of `chunk_size` bytes, all storage
// allocated now. It has no source: call Reset before the first Read or
// Seek. Throws core::Error when num_entries or chunk_size is not positive.
std::unique_ptr<File> New(int64_t chunk_size, int num_entries);

}  // namespace quarn::bsdiff::lrufile
