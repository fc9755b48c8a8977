// A resumable-source view of a zstd stream. It has no safe points: it
// never delivers a checkpoint and can only start again from the beginning.
#pragma once

#include <memory>

#include "keplin/keplin.h"

namespace quarn::zstdsource {

// A source of the bytes decoded from `source` (borrowed: it must outlive
// the result), not yet resumed. Features {"zsrd", none}. Resume(nullptr)
// resumes `source` at 0 and starts a new decoder (throws "expected
// underlying source to resume at 0, but got %d"); a checkpoint throws
// "zstdsource: checkpoints not supported". Reading before Resume throws
// keplin::ErrUninitializedSource() wrapped; corrupt data throws "zstd:
// ...", a stream cut inside a frame core::ErrUnexpectedEOF() wrapped.
// WantSave and SetSourceSaveConsumer do nothing. One thread at a time.
std::unique_ptr<keplin::Source> New(keplin::Source& source);

}  // namespace quarn::zstdsource
