// An .xz file as a Source of its decompressed bytes, for the tar extractor
// of .tar.xz archives. The 7-Zip library does the decoding: the file is
// opened with the 7-Zip extractor (an xz stream is an archive of one item),
// and Resume starts a task that extracts that item into a single-file sink,
// whose pipe the source reads. Nothing is buffered beyond the write in
// progress and one borrowed chunk.
//
// The source cannot save: Resume takes no checkpoint, and every use starts
// at the beginning of the stream. A failed decode reaches the reader as an
// error ("decompressing xz stream with 7-zip: ..."), never as an early end
// of stream.
//
// Thread safety: the source is read by one thread; its task writes the
// pipe from another. Dropping the source before the end of the stream
// releases and joins the task.
#pragma once

#include <memory>

#include "core/io/file.h"
#include "keplin/keplin.h"
#include "quarn/state/consumer.h"

namespace trund::szextractor::xzsource {

// Opens `file` (borrowed: it must outlive the source) with the 7-Zip
// extractor. `consumer` (may be null) receives the extractor's messages,
// not its progress (Progress() of the source answers that). Throws the
// extractor's error wrapped as "opening xz stream with 7-zip".
// The source: Features "xz", ResumeSupportNone; Resume(nullptr) once,
// returning 0, before the first read (reads before it throw
// keplin::ErrUninitializedSource()); Resume with a checkpoint throws
// "xzsource doesn't support checkpoints"; SetSourceSaveConsumer and
// WantSave do nothing.
std::unique_ptr<keplin::Source> New(core::io::File& file, std::shared_ptr<const quarn::state::Consumer> consumer);

}  // namespace trund::szextractor::xzsource
