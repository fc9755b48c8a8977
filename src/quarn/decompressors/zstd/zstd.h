// The zstd decompressor of the patch format: the zstd source.
//
// Thread safety: a source belongs to one thread; the registration runs once,
// from main.
#pragma once

namespace quarn::decompressors::zstd {

// Registers the decompressor for ZSTD (quarn::zstdsource). Called from
// main at start-up.
void Register();

}  // namespace quarn::decompressors::zstd
