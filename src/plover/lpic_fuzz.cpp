// Fuzz entry for the agreement-table parser and the property-list decoder.
#include <cstdint>
#include <string>

#include "core/record/json.h"
#include "plover/hdiutil/hdiutil.h"
#include "plover/plover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    plover::ParseLPic(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  try {
    plover::UDIFResources r;
    core::record::Decode(plover::hdiutil::DecodePlist(std::string_view(reinterpret_cast<const char*>(data), size)),
                         core::record::Describe<plover::UDIFResources>(), &r);
    plover::GetDefaultSLA(r);
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
