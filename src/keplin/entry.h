// The records of an extraction: the entries an extractor walks, the
// checkpoint of an extraction in progress and the result of a whole one.
//
// Entry, ExtractorCheckpoint and ExtractorResult are stored formats
// (docs/formats/checkpoints.md): field names, types and order stay as they
// are.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "keplin/source.h"

namespace keplin {

// Signed integer, as stored: an integer field of the record facility.
using EntryKind = int32_t;
inline constexpr EntryKind EntryKindDir = 0;
inline constexpr EntryKind EntryKindSymlink = 1;
inline constexpr EntryKind EntryKindFile = 2;
// "dir", "symlink", "file"; anything else "<unknown entry kind>".
std::string EntryKindString(EntryKind k);

// One item of an archive, as extractors describe it and sinks consume it.
struct Entry {
  std::string CanonicalPath;          // '/'-separated, as the archive names it
  EntryKind Kind = EntryKindDir;
  uint32_t Mode = 0;                  // the platform-neutral mode word
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  int64_t WriteOffset = 0;            // content bytes already written through the sink
  std::string Linkname;               // link target when the header names it
};
VESTORIA_RECORD_DECL(Entry);

// "%s (%s %s)": path, FormatBytes of the uncompressed size, kind.
std::string ToString(const Entry& e);

// The state of an extraction at a save point.
struct ExtractorCheckpoint {
  // The source feeding the entry in progress; null at an entry boundary or
  // before that source has saved.
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;
  int64_t EntryIndex = 0;               // entries below it are complete
  std::shared_ptr<keplin::Entry> Entry;  // the entry in progress; null at a boundary
  double Progress = 0;                  // fraction 0..1 of the whole extraction
  core::record::Variant Data;           // the extractor's own state, or empty
};
VESTORIA_RECORD_DECL(ExtractorCheckpoint);

// Every entry of an archive. Also a stored format: extractors keep the
// result so far in their own checkpoint state.
struct ExtractorResult {
  std::vector<std::shared_ptr<keplin::Entry>> Entries;

  // The sum of the entries' UncompressedSize. REQUIRES: no null entry.
  int64_t Size() const;
  // "%s (in %d files, %d dirs, %d symlinks)" with FormatBytes of Size().
  // REQUIRES: no null entry.
  std::string Stats() const;
};
VESTORIA_RECORD_DECL(ExtractorResult);

}  // namespace keplin
