// libFuzzer entry point for the version-resource parser: every input gives
// properties or a core::Error, and ends (no block is read twice).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "cormil/cormil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> props;
  try {
    cormil::ParseVersion(std::string_view(reinterpret_cast<const char*>(data), size), &props, nullptr);
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  cormil::DecodeUTF16(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
