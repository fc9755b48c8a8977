#include "quarn/bsdiff/adder_reader.h"

#include <algorithm>

namespace quarn::bsdiff {

void AddBytes(uint8_t* __restrict out, const uint8_t* __restrict add, size_t n) {
  // Blocks of a fixed length, so that -O2 (which vectorizes only loops it
  // needs no scalar remainder for) turns them into vector adds.
  constexpr size_t kBlock = 64;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (size_t j = 0; j < kBlock; j++) out[i + j] = static_cast<uint8_t>(out[i + j] + add[i + j]);
  }
  for (; i < n; i++) out[i] = static_cast<uint8_t>(out[i] + add[i]);
}

size_t AdderReader::Read(core::io::ByteSpan buf) {
  // Never read past the Add data: there is nothing to add to those bytes.
  buf = buf.first(std::min(buf.size(), Buffer.size() - offset_));
  if (buf.empty()) return 0;
  size_t n = Reader->Read(buf);
  AddBytes(reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<const uint8_t*>(Buffer.data()) + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace quarn::bsdiff
