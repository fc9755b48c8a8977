// The read-back cache of one HTTP response body: reads the body forward,
// remembers the last bytes read in a fixed ring, and can serve recently
// read bytes again, so a reader that jumps back a little needs no new
// request. Skipping forward (Discard) reads and drops bytes, which enter
// the ring as well.
//
//   Backtracker bt(offset, body, 1 << 20);
//   bt.Read(buf);      // 100 bytes from upstream
//   bt.Backtrack(40);  // the next Read serves those 40 bytes again
//
// Thread safety: none; one owner at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/io.h"

namespace webrig::htfs {

class Backtracker {
 public:
  // Reads `upstream` (borrowed: it must outlive the cache, which never
  // closes it) through a 4 KiB buffer; `offset` is the file position of
  // upstream's next byte; the ring holds `cache_size` bytes (0: none).
  // Nothing is allocated after this.
  Backtracker(int64_t offset, core::io::Reader& upstream, int64_t cache_size);

  // A pending read-back first (never across the end of the ring, so one may
  // take two calls), else one upstream read that may deliver fewer bytes
  // than asked; 0 only at the end of upstream. Upstream errors pass
  // through unchanged.
  size_t Read(core::io::ByteSpan buf);

  // Makes the next reads serve the last `n` bytes again; replaces any
  // read-back still pending (0 cancels it). Throws "only %d cached, can't
  // backtrack by %d" and changes nothing when fewer bytes are cached.
  void Backtrack(int64_t n);

  // Reads and drops `n` bytes (nothing for n <= 0) in steps of at most
  // 256 KiB. A read error, or the end of upstream, throws the error
  // wrapped in "discarding".
  void Discard(int64_t n);

  int64_t Cached() const { return cached_; }
  // The file position of upstream's next byte; it does not move while a
  // read-back is served.
  int64_t Offset() const { return offset_; }
  int64_t NumCacheHits() const { return num_cache_hits_; }
  int64_t NumCacheMiss() const { return num_cache_miss_; }
  int64_t CachedBytesServed() const { return cached_bytes_served_; }
  int64_t TotalBytesServed() const { return total_bytes_served_; }

 private:
  size_t ReadUpstream(core::io::ByteSpan buf);
  void Store(const std::byte* data, size_t n);

  core::io::Reader& upstream_;
  std::vector<std::byte> buf_;  // the 4 KiB read buffer
  size_t buf_start_ = 0;
  size_t buf_end_ = 0;
  std::vector<std::byte> cache_;
  std::vector<std::byte> discard_buf_;
  int64_t write_cursor_ = 0;
  int64_t cached_ = 0;
  int64_t backtrack_ = 0;
  int64_t offset_ = 0;
  int64_t num_cache_hits_ = 0;
  int64_t num_cache_miss_ = 0;
  int64_t cached_bytes_served_ = 0;
  int64_t total_bytes_served_ = 0;
};

}  // namespace webrig::htfs
