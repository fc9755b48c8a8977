// What an extractor hands to its save consumer: the entries it walks, the
// checkpoint of an extraction in progress, the result of a whole one, and the
// consumer that decides when a checkpoint is wanted and whether extraction
// goes on after it.
//
// Entry, ExtractorCheckpoint and ExtractorResult are stored formats
// (docs/formats/checkpoints.md): field names, types and order stay as they
// are.
//
// Thread safety: the records are plain values; a SaveConsumer belongs to the
// one thread that runs the extraction, where all its calls happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "keplin/keplin.h"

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

// The save consumer's answer.
enum AfterSaveAction : int32_t {
  AfterSaveContinue = 1,
  AfterSaveStop = 2,
};

// Makes durable the bytes of the entry in progress that a checkpoint counts
// (EntryWriter::SyncLater). Runs once, on any thread; throws the system's
// error. Empty: nothing is left to sync.
using SyncFunc = std::function<void()>;

// Decides when an extraction checkpoint is wanted and what is done with it.
// Shared: an extractor keeps the one it is given.
class SaveConsumer {
 public:
  virtual ~SaveConsumer() = default;

  // Takes the extractor's live checkpoint, complete at a safe point. It is
  // borrowed for the call only: the extractor goes on changing it (and what
  // its pointers share) afterwards, so a consumer that keeps it copies or
  // serialises it before returning. AfterSaveStop makes the extractor end
  // with ErrStop(), and this checkpoint is the one to resume from. A
  // failure is thrown as core::Error and leaves through the source's read
  // that saved.
  virtual AfterSaveAction Save(const ExtractorCheckpoint& checkpoint) = 0;

  // What extractors call at a safe point: `sync` makes the entry's bytes
  // counted in `checkpoint` durable, and the checkpoint may reach the disk
  // only after it has returned. This default runs it here, then Save
  // (throwing its failure before Save is called). A consumer that persists
  // in the background (checkpoint_writer.h) overrides it and runs `sync`
  // there before writing; the checkpoint is borrowed as for Save.
  virtual AfterSaveAction SaveAfterSync(const ExtractorCheckpoint& checkpoint, SyncFunc sync);

  // Asked after every copied chunk of `copied` bytes: whether a checkpoint
  // is wanted now. Does not throw.
  virtual bool ShouldSave(int64_t copied) = 0;
};

// The consumer every extractor starts with: never asks for a save, and
// answers AfterSaveContinue when handed one. Stateless; one shared instance.
std::shared_ptr<SaveConsumer> NopSaveConsumer();

}  // namespace keplin
