// libFuzzer entry: any bytes as a raw deflate stream, with a save asked at
// every safe point and each checkpoint resumed over the rest of the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io/input.h"
#include "zolder/flate/flate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::io::ConstByteSpan all(reinterpret_cast<const std::byte*>(data), size);
  core::io::SpanInput in(all);
  std::unique_ptr<core::io::SpanInput> next;
  std::vector<std::byte> buf(4096);
  try {
    auto r = zolder::flate::NewSaverReader(in);
    for (int steps = 0; steps < 100000; ++steps) {
      r->WantSave();
      auto res = r->Read(buf);
      if (res.status == core::io::ReadStatus::kEnd) break;
      if (res.status == core::io::ReadStatus::kReadyToSave) {
        auto c = r->Save();
        if (c->Roffset < 0 || static_cast<size_t>(c->Roffset) > size) __builtin_trap();
        auto fresh = std::make_unique<core::io::SpanInput>(all.subspan(static_cast<size_t>(c->Roffset)));
        r = c->Resume(*fresh);
        next = std::move(fresh);
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
