// The zstd decompressor of the patch format: the zstd source.
#pragma once

namespace quarn::decompressors::zstd {

// Registers the decompressor for ZSTD (quarn::zstdsource). Called from
// main at start-up.
void Register();

}  // namespace quarn::decompressors::zstd
