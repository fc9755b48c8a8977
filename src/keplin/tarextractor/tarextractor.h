// The extractor of tar archives read as a byte stream from a Source (a
// seek source over a plain tar, or a gzip, bzip2, xz source). It resumes
// inside the file it was writing when its source has block resume: the
// checkpoint nests the source's checkpoint, the tar reader's and the entry
// with its WriteOffset, all taken at one safe point inside a file's data.
//
// Entry types: '0', NUL (old regular files; a name ending in "/" is a
// folder), '7' (contiguous) and 'S' (old GNU sparse, written at its logical
// size) are files; '2' symbolic links (target stored unchanged); '5'
// folders; '1' hard links are copies of their target, through the sink's
// Hardlink. Other types (devices, FIFOs, ...) are skipped with the warning
// "Skipping %s: unsupported tar entry type %s"; they still take an entry
// index. Meta entries (PAX, GNU long names) fold into the entry they
// describe and take none.
//
// Thread safety: one thread (the one that calls Resume).
#pragma once

#include <memory>

#include "core/record/record.h"
#include "keplin/extractor.h"
#include "tessel/tar/tar.h"

namespace keplin::tarextractor {

// The extractor's own part of a checkpoint (its Data). A stored format.
struct TarExtractorState {
  std::shared_ptr<ExtractorResult> Result;              // entries done so far
  std::shared_ptr<tessel::tar::Checkpoint> TarCheckpoint;  // the reader at the save
};
VESTORIA_RECORD_DECL(TarExtractorState);

// An extractor over `source` (borrowed: it must outlive the extractor; it
// is resumed by Resume and never closed). Starts with NopSaveConsumer()
// and NopConsumer(). Features: "tar", resume block when the source's own
// features say block, else none.
//
// Resume: a checkpoint whose Data is a complete TarExtractorState continues
// there ("↻ Resuming @ %.1f%%"); anything else starts afresh ("→ Starting
// fresh extraction"). A source other than a plain seek source is read to
// its end after the archive's end blocks, so that its trailer checks
// ("gzip: invalid checksum", ...) fail the extraction as they would any
// other. Ends with "Extracted %s" (result line). Throws
// ErrStop() unwrapped after the entry step in progress when the save
// consumer answers stop; every other failure (source, tar reader, sink,
// save consumer) wrapped with a stack, its text unchanged.
std::unique_ptr<Extractor> New(Source& source);

// Registers TarExtractorState as "TarExtractorState" and the tar reader's
// Checkpoint (tessel::tar::RegisterTypes). Harmless twice.
void RegisterTypes();

}  // namespace keplin::tarextractor
