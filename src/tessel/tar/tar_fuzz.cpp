// libFuzzer entry: every entry of an arbitrary archive read to its end, and
// a checkpoint taken and resumed after each header. Data goes through Read
// alone for its first stretch (holes expanded), then as a seeking writer
// takes it (holes passed), so that a hole of any size ends quickly.
#include <cstddef>
#include <cstdint>

#include "core/io/input.h"
#include "tessel/tar/tar.h"

namespace {

template <class R>
void Drain(R& r, core::io::ByteSpan buf) {
  constexpr int64_t kExpandFirst = 1 << 20;
  int64_t read = 0;
  for (;;) {
    if (read >= kExpandFirst && r.SkipHole() > 0) continue;
    const size_t n = r.Read(buf);
    if (n == 0) return;
    read += static_cast<int64_t>(n);
  }
}

}  // namespace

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
      Drain(*again, buf);
      Drain(*sr, buf);
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
