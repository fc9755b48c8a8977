// libFuzzer entry: every entry of an arbitrary archive read to its end, and
// a checkpoint taken and resumed after each header.
#include <cstddef>
#include <cstdint>

#include "core/io/input.h"
#include "tessel/tar/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const core::io::ConstByteSpan archive(reinterpret_cast<const std::byte*>(data), size);
  std::byte buf[4096];
  try {
    core::io::SpanInput in(archive);
    auto sr = tessel::tar::NewSaverReader(in);
    while (sr->Next()) {
      tessel::tar::Checkpoint c = sr->Save();
      core::io::SpanInput tail(archive.subspan(static_cast<size_t>(c.Roffset)));
      auto again = c.Resume(tail);
      while (again->Read(buf) > 0) {
      }
      while (sr->Read(buf) > 0) {
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
