// Sources over plain bytes: the seek source (any offset is a safe point,
// its checkpoint is an offset) and the counting source (reports the read
// position every 128 KiB, for progress displays).
#pragma once

#include <functional>
#include <memory>

#include "core/io/file.h"
#include "core/io/io.h"
#include "keplin/keplin.h"

namespace keplin::seeksource {

// A source over the first `size` bytes of `rs` (borrowed: it must outlive
// the source and its sections), not yet resumed. Features "seek", block.
// Resume throws "cannot resume from negative offset (corrupted
// checkpoint?)" or the seek's failure; an offset beyond the size is taken
// and reads then end at once.
std::unique_ptr<SeekSource> NewWithSize(core::io::ReadSeeker& rs, int64_t size);

// Over a whole file, sized by its Stat (0, an empty source, when Stat fails).
std::unique_ptr<SeekSource> FromFile(core::io::File& f);

}  // namespace keplin::seeksource

namespace keplin::countingsource {

using CountingCallback = std::function<void(int64_t offset)>;

// Wraps `source` (borrowed) and calls `cc` with the wrapped source's Tell
// once more than 128 KiB were read since the last call. Not resumed by New.
// REQUIRES: cc is set.
std::unique_ptr<SeekSource> New(SeekSource& source, CountingCallback cc);

}  // namespace keplin::countingsource
