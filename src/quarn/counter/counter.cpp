/*
 * Passes reads and writes through while keeping a running byte count and reporting it to an
 * optional callback. The reader counts after the source has answered; the writer counts ahead of
 * the destination and corrects the count when the write fails.
 */
#include "quarn/counter/counter.h"

#include <algorithm>

#include "core/error.h"

namespace quarn::counter {

size_t Reader::Read(core::io::ByteSpan buf) {
  // Without a source this value stands, so the whole buffer counts as read.
  size_t n = buf.size();
  if (source_ != nullptr) {
    try {
      n = source_->Read(buf);
    } catch (...) {
      // The count is unchanged; the callback still hears of the attempt.
      if (on_read_) on_read_(Count());
      throw;
    }
  }
  // fetch_add returns the count before the addition, so n is added again to get the new total.
  int64_t total = count_.fetch_add(int64_t(n), std::memory_order_relaxed) + int64_t(n);
  if (on_read_) on_read_(total);
  return n;
}

void Writer::Write(core::io::ConstByteSpan data) {
  const int64_t old_count = Count();
  const int64_t len = int64_t(data.size());
  count_.store(old_count + len, std::memory_order_relaxed);
  if (on_write_) on_write_(old_count + len);
  if (dest_ == nullptr) return;
  try {
    dest_->Write(data);
  } catch (const core::Error& err) {
    int64_t written = 0;
    if (const PartialWrite* p = core::As<PartialWrite>(err)) {
      // Keeps the count between the old and the announced total: with 4 counted and a block of 6,
      // a report of 3 gives 7 and a report of 9 gives 10.
      written = std::clamp<int64_t>(p->written, 0, len);
    }
    count_.store(old_count + written, std::memory_order_relaxed);
    throw;
  } catch (...) {
    count_.store(old_count, std::memory_order_relaxed);
    throw;
  }
}

std::unique_ptr<Reader> NewReaderCallback(CountCallback on_read, core::io::Reader* source) {
  return std::make_unique<Reader>(std::move(on_read), source);
}

std::unique_ptr<Writer> NewWriter(core::io::Writer* dest) {
  return std::make_unique<Writer>(nullptr, dest);
}

std::unique_ptr<Writer> NewWriterCallback(CountCallback on_write, core::io::Writer* dest) {
  return std::make_unique<Writer>(std::move(on_write), dest);
}

}  // namespace quarn::counter
