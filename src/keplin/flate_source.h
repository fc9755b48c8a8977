// The deflate source: a Source of the decoded bytes of a raw deflate stream
// read from an inner Source (a seek source over a zip entry, in practice),
// saving and resuming at the ends of non-final deflate blocks.
//
// A save goes in two stages: WantSave reaches the inner source, which hands
// its checkpoint over at its next safe point; that raises the decoder's
// request, served at the end of the current block, where this source hands
// a SourceCheckpoint {Offset, Data: FlateSourceCheckpoint} to its consumer.
// Resume reopens the inner source at its nested checkpoint, reads and drops
// up to the decoder's Roffset, and resumes the decoder; a checkpoint it
// cannot use (another kind, an inner offset past Roffset, a refused decoder
// checkpoint) starts the stream over from its beginning (Resume gives 0).
//
// Thread safety: one thread at a time, with its inner source.
#pragma once

#include <memory>

#include "keplin/keplin.h"
#include "zolder/flate/flate.h"

namespace keplin::flatesource {

// A stored format (docs/formats/checkpoints.md).
struct FlateSourceCheckpoint {
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;  // the inner source's
  std::shared_ptr<zolder::flate::Checkpoint> FlateCheckpoint;
};
VESTORIA_RECORD_DECL(FlateSourceCheckpoint);

// Over `inner` (borrowed: it must outlive the source). Features "flate",
// block. Reads before Resume throw ErrUninitializedSource(). Resume throws
// the inner source's errors, a failed alignment's, or "flatesource:
// expected source to resume at start but got %d". Decoder failures leave
// Borrow/Read unchanged; so do errors of the save consumer, after the
// checkpoint was handed over.
std::unique_ptr<Source> New(Source& inner);

// Registers FlateSourceCheckpoint as "FlateSourceCheckpoint".
void RegisterTypes();

}  // namespace keplin::flatesource
