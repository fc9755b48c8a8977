// The brotli source: the deflate source's design (flate_source.h) around
// the brotli decoder; safe points lie at meta-block boundaries. The patch
// format reads its brotli-compressed files through it.
//
// Thread safety: one thread at a time, with its inner source.
#pragma once

#include <memory>

#include "keplin/keplin.h"
#include "vartl/brotli/brotli.h"

namespace keplin::brotlisource {

// A stored format (docs/formats/checkpoints.md).
struct BrotliSourceCheckpoint {
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;
  std::shared_ptr<vartl::brotli::Checkpoint> BrotliCheckpoint;
};
VESTORIA_RECORD_DECL(BrotliSourceCheckpoint);

// As flatesource::New; Features "brotli", block. A decoder that cannot be
// started leaves Resume with its error and no decoder set.
std::unique_ptr<Source> New(Source& inner);

// Registers BrotliSourceCheckpoint as "BrotliSourceCheckpoint".
void RegisterTypes();

}  // namespace keplin::brotlisource
