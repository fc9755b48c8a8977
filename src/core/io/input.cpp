/*
 * Both reads copy from the span that Borrow lends, then Consume what they took; an empty span
 * makes Read return 0 and ReadByte nullopt.
 */
#include "core/io/input.h"

#include <algorithm>
#include <cstring>

namespace core::io {

size_t BufferedInput::Read(ByteSpan buf) {
  if (buf.empty()) return 0;
  ConstByteSpan have = Borrow();
  size_t n = std::min(have.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), have.data(), n);
  Consume(n);
  return n;
}

std::optional<std::byte> BufferedInput::ReadByte() {
  ConstByteSpan have = Borrow();
  if (have.empty()) return std::nullopt;
  std::byte b = have[0];
  Consume(1);
  return b;
}

}  // namespace core::io
