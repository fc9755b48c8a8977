// libFuzzer entry point for the container decoder. Not built by default
// (GCC has no libFuzzer); with clang, build with -DVESTORIA_FUZZ=ON.
//
// Every input must decode or fail with core::Error, also under a small
// entry bound, and a decoded container must encode back to what decodes
// to the same container.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "quarn/tlc/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const core::io::ConstByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  for (int64_t bound : {quarn::tlc::kUnboundedEntries, int64_t{16}}) {
    try {
      quarn::tlc::Container c = quarn::tlc::Unmarshal(bytes, bound);
      const std::string again = quarn::tlc::Marshal(c);
      if (quarn::tlc::Unmarshal(core::io::AsBytes(again), bound) != c) std::abort();
    } catch (const core::Error&) {
      // Refusing bad input is an expected outcome.
    }
  }
  return 0;
}
