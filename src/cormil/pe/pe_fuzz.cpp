// libFuzzer entry point for the PE reader and the probe over it: every input
// gives a file (and a probe result) or a core::Error, and no count from the
// input sizes a buffer past the input.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "core/io/buffer.h"
#include "cormil/pe/pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::io::BytesReader r(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), size));
  try {
    auto f = cormil::pe::NewFile(r, int64_t(size));
    f->ImportedLibraries();
    for (auto& s : f->Sections) s->Data();
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
