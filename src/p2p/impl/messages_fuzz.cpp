// libFuzzer entry: arbitrary bytes read as a sequence of peer messages;
// every message read is written again and must read back equal.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "p2p/impl/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* p = reinterpret_cast<const std::byte*>(data);
  core::io::BytesReader r{std::vector<std::byte>(p, p + size)};
  try {
    for (;;) {
      p2p::impl::Message m = p2p::impl::ReadAny(r);
      core::io::BufferWriter sink;
      core::io::BufferedWriter w(&sink);
      p2p::impl::Write(w, m);
      core::io::BytesReader again(sink.Take());
      if (!(p2p::impl::ReadAny(again) == m)) __builtin_trap();
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
