// The gzip source: the deflate source's design (flate_source.h) around the
// gzip reader. Safe points are those of the inflate decoder inside a member.
// A checkpoint saved after the first member holds no gzip checkpoint (the
// reader's offsets count from the current member's start, which the inner
// source's offsets cannot be aligned with), so resuming from it starts the
// stream over.
//
// Thread safety: one thread at a time, with its inner source.
#pragma once

#include <memory>

#include "keplin/keplin.h"
#include "zolder/gzip/gzip.h"

namespace keplin::gzipsource {

// A stored format (docs/formats/checkpoints.md).
struct GzipSourceCheckpoint {
  int64_t Offset = 0;  // the source's output offset at the save
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;
  std::shared_ptr<zolder::gzip::Checkpoint> GzipCheckpoint;
};
VESTORIA_RECORD_DECL(GzipSourceCheckpoint);

// As flatesource::New; starting over reads the first header, whose error
// (zolder::gzip::ErrHeader(), ...) leaves Resume with no decoder set.
std::unique_ptr<Source> New(Source& inner);

// Registers GzipSourceCheckpoint as "GzipSourceCheckpoint".
void RegisterTypes();

}  // namespace keplin::gzipsource
