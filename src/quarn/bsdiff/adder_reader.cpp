#include "quarn/bsdiff/adder_reader.h"

#include <algorithm>

namespace quarn::bsdiff {

size_t AdderReader::Read(core::io::ByteSpan buf) {
  // Never read past the Add data: there is nothing to add to those bytes.
  buf = buf.first(std::min(buf.size(), Buffer.size() - offset_));
  if (buf.empty()) return 0;
  size_t n = Reader->Read(buf);
  const auto* add = reinterpret_cast<const uint8_t*>(Buffer.data()) + offset_;
  auto* out = reinterpret_cast<uint8_t*>(buf.data());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(out[i] + add[i]);
  offset_ += n;
  return n;
}

}  // namespace quarn::bsdiff
