// The zstd compressor of the patch format (libzstd).
#pragma once

#include <memory>

#include "quarn/pwr/compression.h"

namespace quarn::compressors::zstd {

// A zstd streaming compressor writing one standard frame into `dst`
// (borrowed) at compression level `level`, no dictionary. Failures throw
// core::Error "zstd: ...". Close ends the frame and leaves `dst` open.
// One thread at a time.
std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t level);

// Registers the compressor for ZSTD. Called from main at start-up.
void Register();

}  // namespace quarn::compressors::zstd
