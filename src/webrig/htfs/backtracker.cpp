/*
 * Serves a forward-only byte stream while keeping its latest bytes in a ring for rereading. Read
 * first drains a pending read-back from the ring; otherwise it takes bytes through ReadUpstream,
 * advances the offset and copies them in with Store. Discard is a loop over Read, so skipped bytes
 * take the same path.
 */
#include "webrig/htfs/backtracker.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"

namespace webrig::htfs {

namespace {
constexpr size_t kReadBufferSize = 4096;
constexpr int64_t kDiscardBufferSize = 256 * 1024;
}  // namespace

// A negative cache_size counts as 0; cast directly to size_t it would ask for a huge ring.
Backtracker::Backtracker(int64_t offset, core::io::Reader& upstream, int64_t cache_size)
    : upstream_(upstream),
      buf_(kReadBufferSize),
      cache_(static_cast<size_t>(std::max<int64_t>(cache_size, 0))),
      discard_buf_(kDiscardBufferSize),
      offset_(offset) {}

size_t Backtracker::ReadUpstream(core::io::ByteSpan buf) {
  // Upstream is touched only when the small buffer is empty, so a large direct read cannot
  // overtake bytes still waiting there.
  if (buf_start_ == buf_end_) {
    // Large reads skip the small buffer, as a buffered reader does.
    if (buf.size() >= buf_.size()) return upstream_.Read(buf);
    buf_start_ = 0;
    buf_end_ = upstream_.Read(buf_);
    if (buf_end_ == 0) return 0;
  }
  size_t n = std::min(buf.size(), buf_end_ - buf_start_);
  std::memcpy(buf.data(), buf_.data() + buf_start_, n);
  buf_start_ += n;
  return n;
}

void Backtracker::Store(const std::byte* data, size_t n) {
  const size_t ring = cache_.size();
  if (ring == 0) return;
  if (n > ring) {
    data += n - ring;
    n = ring;
  }
  const size_t cursor = static_cast<size_t>(write_cursor_);
  // The copy splits where the ring ends: with ring 64, cursor 40 and n 60, 24 bytes go to the end,
  // 36 to the front, and the cursor becomes 36.
  const size_t first = std::min(n, ring - cursor);
  std::memcpy(cache_.data() + cursor, data, first);
  if (first < n) std::memcpy(cache_.data(), data + first, n - first);
  write_cursor_ = static_cast<int64_t>((cursor + n) % ring);
}

size_t Backtracker::Read(core::io::ByteSpan buf) {
  const int64_t ring = static_cast<int64_t>(cache_.size());
  if (backtrack_ > 0) {
    // With cursor 36, ring 64 and 50 bytes pending, start is -14 + 64 = 50.
    int64_t start = write_cursor_ - backtrack_;
    if (start < 0) start += ring;
    const int64_t n = std::min({static_cast<int64_t>(buf.size()), backtrack_, ring - start});
    std::memcpy(buf.data(), cache_.data() + start, static_cast<size_t>(n));
    backtrack_ -= n;
    num_cache_hits_++;
    cached_bytes_served_ += n;
    total_bytes_served_ += n;
    return static_cast<size_t>(n);
  }
  num_cache_miss_++;
  const size_t n = ReadUpstream(buf);
  if (n > 0) {
    offset_ += static_cast<int64_t>(n);
    Store(buf.data(), n);
    cached_ = std::min(cached_ + static_cast<int64_t>(n), ring);
  }
  total_bytes_served_ += static_cast<int64_t>(n);
  return n;
}

void Backtracker::Backtrack(int64_t n) {
  if (cached_ < n) throw core::Errorf("only {} cached, can't backtrack by {}", cached_, n);
  backtrack_ = n;
}

void Backtracker::Discard(int64_t n) {
  while (n > 0) {
    const int64_t want = std::min(kDiscardBufferSize, n);
    size_t got = 0;
    try {
      got = Read(core::io::ByteSpan(discard_buf_.data(), static_cast<size_t>(want)));
    } catch (const core::Error& e) {
      throw core::Wrap(e, "discarding");
    } catch (...) {
      throw core::Wrap(core::FromCurrentException(), "discarding");
    }
    // Without this check a finished upstream would keep the loop running forever.
    if (got == 0) throw core::Wrap(core::ErrEOF(), "discarding");
    n -= static_cast<int64_t>(got);
  }
}

}  // namespace webrig::htfs
