// The brotli compressor of the patch format (libbrotlienc).
#pragma once

#include <memory>

#include "quarn/pwr/compression.h"
#include "quarn/pwr/encoder_writer.h"

namespace quarn::compressors::cbrotli {

// A brotli encoder writing one RFC 7932 stream into `dst` (borrowed) at
// brotli quality `quality` (the encoder clamps it to 0..11), default window.
// Writes gather in `buffer_size` bytes before the encoder sees them
// (pwr::EncoderWriter). Write failures of `dst` and encoder failures throw
// core::Error, from Close too. Close writes the last block, then closes
// `dst` when it is a core::io::Closer (also after a failure). One thread
// at a time.
std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t quality,
                                                size_t buffer_size = pwr::kEncoderInputSize);

// Registers the compressor for BROTLI. Called from main at start-up.
void Register();

}  // namespace quarn::compressors::cbrotli
