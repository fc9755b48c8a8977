// Error helpers of the bzip2 decoder (private).
#pragma once

#include <string_view>

namespace zolder::bzip2::detail {

// Throws core::Error "bzip2 data invalid: <text>" with a StructuralError payload.
[[noreturn]] void ThrowStructural(std::string_view text);

}  // namespace zolder::bzip2::detail
