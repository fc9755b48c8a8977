// Fuzz entry: opens the input as a zip archive and reads every entry.
#include <cstddef>
#include <cstdint>

#include "core/io/buffer.h"
#include "tessel/zip/lzma_support.h"
#include "tessel/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    tessel::zip::RegisterLzmaSupport();
    return true;
  }();
  (void)registered;
  core::io::BytesReader in(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), size));
  try {
    auto z = tessel::zip::NewReader(in, int64_t(size));
    std::byte buf[4096];
    for (auto& f : z->File) {
      try {
        auto rc = f->Open();
        // Bounded: a tiny input may declare a huge entry.
        for (int i = 0; i < 256 && rc->Read(buf) > 0; i++) {
        }
        rc->Close();
      } catch (const core::Error&) {
        // A bad entry is an expected outcome; the next one is read.
      }
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
