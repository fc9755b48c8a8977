// The bzip2 source: the deflate source's design (flate_source.h) around
// the bzip2 decoder; safe points lie between two bzip2 blocks.
//
// Thread safety: one thread at a time, with its inner source.
#pragma once

#include <memory>

#include "keplin/keplin.h"
#include "zolder/bzip2/bzip2.h"

namespace keplin::bzip2source {

// A stored format (docs/formats/checkpoints.md).
struct Bzip2SourceCheckpoint {
  int64_t Offset = 0;  // the source's output offset at the save
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;
  std::shared_ptr<zolder::bzip2::Checkpoint> Bzip2Checkpoint;
};
VESTORIA_RECORD_DECL(Bzip2SourceCheckpoint);

// As flatesource::New; Features "bzip2", block.
std::unique_ptr<Source> New(Source& inner);

// Registers Bzip2SourceCheckpoint as "Bzip2SourceCheckpoint".
void RegisterTypes();

}  // namespace keplin::bzip2source
