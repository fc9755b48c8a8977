// Fuzz entry for the image reader: any bytes, read as a whole image.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/io/buffer.h"
#include "plover/hdiutil/standin/udif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string b(reinterpret_cast<const char*>(data), size);
  core::io::BytesReader r(b);
  try {
    auto img = plover::hdiutil::standin::Read(r, int64_t(size));
    for (const auto& t : img.Tables) {
      plover::hdiutil::standin::FilesystemOf(r, t);
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
