// The drip writer: cuts a stream into blocks of a fixed size, lets a
// callback check each block, and passes data on only in whole blocks (the
// last, shorter one at Close). The validating pool hashes every 64 KiB
// block through it before the block reaches the pool that stores it.
//
// Thread safety: one writer serves one file on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/io/io.h"

namespace quarn::pwr::drip {

// Checks one block before it goes on; throwing refuses it.
using ValidateFunc = std::function<void(core::io::ConstByteSpan block)>;

class Writer final : public core::io::WriteCloser {
 public:
  // Blocks of `block_size` bytes (REQUIRES: block_size > 0) go to
  // `downstream` (owned; closed by Close when it is a core::io::Closer).
  // `validate` may be empty.
  Writer(size_t block_size, std::unique_ptr<core::io::Writer> downstream, ValidateFunc validate);
  ~Writer() override;

  // Buffers `data`; every time the buffer fills, checks it and writes it
  // on. A failed check or downstream write is thrown (wrapped with the
  // stack) and the block stays buffered; the owner should only Close then.
  void Write(core::io::ConstByteSpan data) override;

  // Checks and writes the buffered remainder, if any, then closes the
  // writer under it in every case (also after a failure of the first
  // step). Throws the first failure. A second Close does nothing.
  void Close() override;

  // Bytes held in the buffer now.
  int64_t Buffered() const { return offset_; }

 private:
  void Flush(size_t n);

  std::vector<std::byte> buffer_;
  std::unique_ptr<core::io::Writer> downstream_;
  ValidateFunc validate_;
  int64_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace quarn::pwr::drip
