// A source that reads another on a thread of its own, ahead of its reader,
// so that the work below it (fetching, decoding) overlaps with the work on
// what it gives.
//
// It takes no checkpoints: WantSave requests are dropped, Features says
// ResumeSupportNone, and Resume starts only from the beginning. Use it
// where nothing saves (a patch step that is run again from its start).
//
// Thread safety: as every source, one reader thread at a time. The inner
// source is used only by the read-ahead thread between Resume and the
// next Resume or the destruction, and by the caller's thread otherwise.
#pragma once

#include <cstddef>
#include <memory>

#include "keplin/source.h"

namespace keplin {

struct ReadAheadOptions {
  size_t ChunkSize = size_t{256} << 10;  // bytes handed over at a time
  size_t Chunks = 4;                     // filled chunks the thread may run ahead
};

// A source over `inner` (borrowed: it must outlive the result). Resume(null)
// resumes `inner` at its start on the caller's thread and then starts the
// thread; Resume of a checkpoint throws "read-ahead source: can't resume
// from a checkpoint"; an inner source that resumes elsewhere than 0 throws
// "read-ahead source: expected source to resume at 0, got %d". A failure of
// `inner` reaches the reader at the byte where it happened, after every
// byte before it. Destruction stops and joins the thread.
// REQUIRES: options.ChunkSize > 0, options.Chunks > 0.
std::unique_ptr<Source> NewReadAheadSource(Source& inner, ReadAheadOptions options = {});

}  // namespace keplin
