// Human-readable byte sizes ("700mib", "1gib", "42 MB", "1.5k"): a number,
// then an optional unit. Units ending in "ib" are powers of 1024, the
// others powers of 1000; case does not matter.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string_view>

namespace cmd::daemon {

// Throws core::Error: "invalid byte size \"<text>\"" when no number leads,
// "unhandled size name: <unit>" for an unknown unit, "byte size \"<text>\"
// is too large" past the int64 range.
int64_t ParseByteSize(std::string_view text);

}  // namespace cmd::daemon
