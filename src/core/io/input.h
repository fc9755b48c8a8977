// Input of byte-level decoders and the statuses of resumable readers.
//
// A decoder that reads bit by bit must not pay a virtual call per byte: its
// input lends its buffer (Borrow), the decoder takes what it needs from the
// view and reports how much it used (Consume). Read and ReadByte are there
// for callers that want plain stream semantics over the same object.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/io/io.h"

namespace core::io {

// What a resumable reader answers besides its bytes. End of stream and
// "stopped at a safe point because a save was asked" are answers, not
// errors; corruption and failures of the layers below throw core::Error.
enum class ReadStatus : uint8_t {
  kOk,           // n bytes delivered (n may be 0 only for an empty buffer)
  kEnd,          // end of stream; n bytes delivered before it (may be > 0)
  kReadyToSave,  // standing at a safe point with a save asked; n == 0
};

struct ReadResult {
  size_t n = 0;
  ReadStatus status = ReadStatus::kOk;
};

// A stream that lends its buffered bytes. One thread at a time.
class BufferedInput : public virtual Reader, public virtual ByteReader {
 public:
  // The bytes buffered and not yet consumed, refilling first when none are.
  // Empty only at end of stream. Failures of the stream below throw. The
  // view stays valid until the next call on this object.
  virtual ConstByteSpan Borrow() = 0;
  // Consumes the first n bytes of the last Borrow. REQUIRES: n <= its size.
  virtual void Consume(size_t n) = 0;

  // Plain stream reads over Borrow/Consume.
  size_t Read(ByteSpan buf) override;
  std::optional<std::byte> ReadByte() override;
};

// A BufferedInput over bytes in memory; borrows them (no copy).
class SpanInput final : public BufferedInput {
 public:
  explicit SpanInput(ConstByteSpan data) : data_(data) {}
  ConstByteSpan Borrow() override { return data_.subspan(pos_); }
  void Consume(size_t n) override {
    assert(n <= data_.size() - pos_);
    pos_ += n;
  }
  // Bytes consumed so far.
  size_t Offset() const { return pos_; }

 private:
  ConstByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace core::io
