// libFuzzer entry point for the whole probe (resource walk, version parser,
// manifest conversion), strict and not: a result or a core::Error.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "core/io/buffer.h"
#include "cormil/cormil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::io::BytesReader r(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), size));
  for (bool strict : {false, true}) {
    cormil::ProbeParams params;
    params.Strict = strict;
    try {
      cormil::Probe(r, int64_t(size), &params);
    } catch (const core::Error&) {
      // Refusing bad input is an expected outcome.
    }
  }
  return 0;
}
