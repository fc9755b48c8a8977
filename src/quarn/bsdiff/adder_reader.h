// A reader that adds the Add data of one bsdiff control, byte by byte
// modulo 256, to the old bytes it reads.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/io/io.h"

namespace quarn::bsdiff {

// out[i] += add[i] modulo 256 for i < n. The two must not overlap.
void AddBytes(uint8_t* __restrict out, const uint8_t* __restrict add, size_t n);

class AdderReader final : public core::io::Reader {
 public:
  // Borrows both: `buffer` (the Add data) and `reader` (the old data,
  // positioned at the start of the Add region) must outlive the reader.
  AdderReader(std::span<const std::byte> buffer, core::io::Reader& reader) : Buffer(buffer), Reader(&reader) {}

  // Reads from the old data into buf, then adds the next Add bytes to what
  // was read. Reports end of stream once the Add data is used up or the
  // old data ends. Errors of the old reader pass up unchanged.
  size_t Read(core::io::ByteSpan buf) override;

  std::span<const std::byte> Buffer;
  core::io::Reader* Reader;

 private:
  size_t offset_ = 0;
};

}  // namespace quarn::bsdiff
