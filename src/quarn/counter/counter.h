// Counting reader and writer: pass bytes through and turn their running
// count into callbacks (progress of copies, uploads, downloads).
//
// Neither owns its source or destination, and Close closes neither.
//
// Thread safety: a counting reader or writer serves one thread at a time;
// Count may be read from any thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/io/io.h"

namespace quarn::counter {

// Called with the running total of bytes.
using CountCallback = std::function<void(int64_t count)>;

// Attached by a destination that fails after accepting part of a block, so
// that the counting writer counts the bytes that did get written; without
// it none of the failed block counts. A level holds one payload, so attach
// it on a level of its own to keep the cause's (an errno's) payload:
//   throw core::Error::MakeWithCause(err.Message(), err).WithPayload(PartialWrite{n});
struct PartialWrite {
  int64_t written = 0;
};

class Reader : public core::io::Reader, public core::io::Closer {
 public:
  // `source` may be null; it is borrowed and must outlive the reader.
  // `on_read` may be empty.
  Reader(CountCallback on_read, core::io::Reader* source)
      : on_read_(std::move(on_read)), source_(source) {}

  // Reads once from the source into `buf`; without a source reports all
  // of buf as read and leaves it untouched. Then adds the count and calls
  // on_read with the new total, also when 0 bytes were read and also when
  // the source throws (its error then propagates unchanged).
  size_t Read(core::io::ByteSpan buf) override;

  // The running count of bytes read.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }

  // Does nothing; the source stays open.
  void Close() override {}

 private:
  CountCallback on_read_;
  core::io::Reader* source_;
  std::atomic<int64_t> count_{0};
};

class Writer : public core::io::Writer, public core::io::Closer {
 public:
  // `dest` may be null; it is borrowed and must outlive the writer.
  // `on_write` may be empty.
  Writer(CountCallback on_write, core::io::Writer* dest)
      : on_write_(std::move(on_write)), dest_(dest) {}

  // Adds data's length to the count and calls on_write with the new total
  // (bytes about to be written included), then writes data to the
  // destination, if any. When the destination throws, the count becomes
  // the old count plus the bytes it accepted (PartialWrite, else none) and
  // its error propagates unchanged.
  void Write(core::io::ConstByteSpan data) override;

  // The running count of bytes written.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Replaces the running count.
  void SetCount(int64_t count) { count_.store(count, std::memory_order_relaxed); }

  // Does nothing; the destination stays open.
  void Close() override {}

 private:
  CountCallback on_write_;
  core::io::Writer* dest_;
  std::atomic<int64_t> count_{0};
};

// A counting reader over `source` (may be null) that calls `on_read`.
std::unique_ptr<Reader> NewReaderCallback(CountCallback on_read, core::io::Reader* source);

// A counting writer over `dest` (may be null) without callback.
std::unique_ptr<Writer> NewWriter(core::io::Writer* dest);

// A counting writer over `dest` (may be null) that calls `on_write`.
std::unique_ptr<Writer> NewWriterCallback(CountCallback on_write, core::io::Writer* dest);

}  // namespace quarn::counter
