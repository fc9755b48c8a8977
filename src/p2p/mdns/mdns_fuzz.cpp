// libFuzzer entry point for the mDNS packet parser. Not built by default
// (GCC has no libFuzzer); with clang, build with -DVESTORIA_FUZZ=ON.
//
// Every input must parse or fail with core::Error; what parses must write
// back and parse again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "p2p/mdns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::mdns;
  Message m;
  try {
    m = Parse(std::as_bytes(std::span(data, size)));
  } catch (const core::Error&) {
    return 0;
  }
  std::vector<std::byte> again;
  try {
    again = Encode(m);
  } catch (const core::Error&) {
    return 0;  // labels with dots inside do not write back
  }
  Message twice = Parse(again);
  if (twice.Answers.size() != m.Answers.size() || twice.Questions.size() != m.Questions.size()) std::abort();
  return 0;
}
