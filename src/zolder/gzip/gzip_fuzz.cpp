// libFuzzer entry: any bytes as a gzip stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io/input.h"
#include "zolder/gzip/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::io::SpanInput in(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), size));
  std::vector<std::byte> buf(4096);
  try {
    auto r = zolder::gzip::NewSaverReader(in);
    while (r->Read(buf).status != core::io::ReadStatus::kEnd) {
    }
  } catch (const core::Error&) {
  }
  return 0;
}
