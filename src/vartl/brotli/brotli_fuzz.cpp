// Fuzz entry: decode arbitrary bytes, saving and resuming at every boundary.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vartl/brotli/brotli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::io::ConstByteSpan all(reinterpret_cast<const std::byte*>(data), size);
  core::io::SpanInput in(all);
  std::vector<std::byte> buf(4096);
  try {
    auto r = vartl::brotli::NewSaverReader(in);
    r->WantSave();
    for (int64_t total = 0; total < (int64_t{64} << 20);) {
      auto res = r->Read(buf);
      total += int64_t(res.n);
      if (res.status == core::io::ReadStatus::kEnd) break;
      if (res.status == core::io::ReadStatus::kReadyToSave) {
        auto c = r->Save();
        core::io::SpanInput rest(all.subspan(size_t(c->InputOffset)));
        auto again = c->Resume(rest);
        again->Read(buf);
        r->WantSave();
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
