// The zstd compressor of the patch format (libzstd).
#pragma once

#include <memory>

#include "quarn/pwr/compression.h"
#include "quarn/pwr/encoder_writer.h"

namespace quarn::compressors::zstd {

// A zstd streaming compressor writing one standard frame into `dst`
// (borrowed) at compression level `level`, no dictionary. Writes gather in
// `buffer_size` bytes before the compressor sees them (pwr::EncoderWriter).
// Failures throw core::Error "zstd: ..." or the writer's, from Close too.
// Close ends the frame and leaves `dst` open. One thread at a time.
std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t level,
                                                size_t buffer_size = pwr::kEncoderInputSize);

// Registers the compressor for ZSTD. Called from main at start-up.
void Register();

}  // namespace quarn::compressors::zstd
