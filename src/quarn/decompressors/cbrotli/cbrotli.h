// The brotli decompressor of the patch format: the resumable brotli source.
//
// Thread safety: a source belongs to one thread; the registration runs once,
// from main.
#pragma once

namespace quarn::decompressors::cbrotli {

// Registers the decompressor for BROTLI (keplin::brotlisource, checkpoints
// at meta-block boundaries). Called from main at start-up.
void Register();

}  // namespace quarn::decompressors::cbrotli
