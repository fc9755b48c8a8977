// Fuzz entry: decodes the input as a stand-alone LZMA stream.
#include <cstddef>
#include <cstdint>

#include "core/io/buffer.h"
#include "lzma/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = lzma::NewReader(std::make_unique<core::io::BytesReader>(
      core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), size)));
  std::byte buf[65536];
  try {
    for (int i = 0; i < 256 && r->Read(buf) > 0; i++) {
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  r->Close();
  return 0;
}
