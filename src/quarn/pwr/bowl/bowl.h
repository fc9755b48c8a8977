// Bowls decide where the new build's files end up while a patch is applied:
// the fresh bowl writes the whole new build into a folder of its own; the
// overlay bowl stages every new file beside an installed old build and
// patches that build in place at Commit.
//
// "Target" is the old build, "source" the new one; a target (source) index
// is a position in the old (new) container's Files.
//
// Calling order (the patcher keeps it): bowl Resume once; then per new
// file, in order, either one Transpose, or GetWriter, the writer's Resume,
// Writes (a bowl Save then a writer Save between two writes when a
// checkpoint is taken), Finalize, and Close on every exit; one writer open
// at a time; Commit at the end.
//
// Every container path is confined below the output (or stage) folder and
// opened without following a final link: a link standing where a file goes
// is removed, never written through.
//
// Failures throw core::Error. Thread safety: a bowl and its writers are
// used by one thread at a time; they take no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"
#include "core/record/record.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr::bowl {

// A new file that is byte for byte an old file.
struct Transposition {
  int64_t TargetIndex = 0;
  int64_t SourceIndex = 0;
  friend bool operator==(const Transposition&, const Transposition&) = default;
};
VESTORIA_RECORD_DECL(Transposition);

// A bowl's resumable state: empty for the fresh bowl, an
// OverlayBowlCheckpoint for the overlay bowl.
struct BowlCheckpoint {
  core::record::Variant Data;
};
VESTORIA_RECORD_DECL(BowlCheckpoint);

// An entry writer's resumable state: bytes of the new file written, and
// empty Data (fresh writer) or an OverlayEntryWriterCheckpoint.
struct WriterCheckpoint {
  int64_t Offset = 0;
  core::record::Variant Data;
};
VESTORIA_RECORD_DECL(WriterCheckpoint);

struct OverlayBowlCheckpoint {
  std::vector<Transposition> Transpositions;
  std::vector<int64_t> OverlayFiles;
  std::vector<int64_t> MoveFiles;
};
VESTORIA_RECORD_DECL(OverlayBowlCheckpoint);

struct OverlayEntryWriterCheckpoint {
  int64_t OverlayOffset = 0;  // bytes of the stage file written
  int64_t ReadOffset = 0;     // bytes of the old file consumed
};
VESTORIA_RECORD_DECL(OverlayEntryWriterCheckpoint);

// "tried to write to source before Resume() was called".
const core::Error& ErrUninitializedWriter();

// Writes one new file. Owned by the caller of GetWriter, which closes it.
class EntryWriter : public core::io::Writer {
 public:
  // Releases the file. A writer never resumed, or already closed, closes
  // successfully (fresh writer); the overlay writer throws then (invalid
  // argument / file already closed).
  virtual void Close() = 0;
  // The new file is complete (the overlay writer writes its end operation
  // and syncs the stage file). Throws the failure.
  virtual void Finalize() = 0;
  // Opens the output; null starts at 0, a checkpoint continues from it.
  // Returns the offset at which writing continues. Throws the failure
  // ("invalid checkpoint for overlayEntryWriter" for a foreign Data).
  virtual int64_t Resume(std::shared_ptr<WriterCheckpoint> checkpoint) = 0;
  // Makes what was written durable (fsync) and describes the position.
  // Throws before Resume (nothing to flush) or on a sync failure.
  virtual std::shared_ptr<WriterCheckpoint> Save() = 0;
  // Bytes of the new file written so far.
  virtual int64_t Tell() const = 0;
  // Writes all of `data` or throws; before Resume throws
  // ErrUninitializedWriter(). Tell advances by the bytes written.
  void Write(core::io::ConstByteSpan data) override = 0;
};

class Bowl {
 public:
  virtual ~Bowl() = default;
  // Makes the result final. Called once, after every new file was handled.
  // Throws the first failure; what was done before it stays.
  virtual void Commit() = 0;
  // A writer for new file `source_index`; it does nothing until Resume.
  // Throws for an index outside the new container.
  virtual std::unique_ptr<EntryWriter> GetWriter(int64_t source_index) = 0;
  // Restores the bowl's state (null on a fresh start). Never throws for the
  // two bowls here.
  virtual void Resume(std::shared_ptr<BowlCheckpoint> checkpoint) = 0;
  // The bowl's state now. Never throws for the two bowls here.
  virtual std::shared_ptr<BowlCheckpoint> Save() = 0;
  // Records (overlay) or carries out (fresh: copies now) a transposition.
  // Throws for indexes outside the containers and on copy failures.
  virtual void Transpose(Transposition t) = 0;
};

struct FreshBowlParams {
  const tlc::Container* TargetContainer = nullptr;  // borrowed
  const tlc::Container* SourceContainer = nullptr;  // borrowed
  wsync::Pool* TargetPool = nullptr;                // borrowed; reads old files
  std::string OutputFolder;                         // receives the whole new build
};

// Checks the parameters in this order ("freshbowl: TargetContainer must not
// be nil", "freshbowl: TargetPool must not be nil", "freshbowl:
// SourceContainer must not be nil", "freshbowl: must specify
// OutputFolder"), then lays the new container out in OutputFolder
// (tlc::Container::Prepare; its failure passes up). The bowl borrows the
// containers and the pool: they must outlive it. Commit does nothing;
// files land in place as they are written, and nothing is removed.
std::unique_ptr<Bowl> NewFreshBowl(const FreshBowlParams& params);

struct OverlayBowlParams {
  const tlc::Container* TargetContainer = nullptr;  // the old build, in OutputFolder
  const tlc::Container* SourceContainer = nullptr;  // the new build
  std::string OutputFolder;                         // existing folder, patched at Commit
  std::string StageFolder;                          // stage files; made when missing
  // Where Commit records each step it carried out (its parent must exist);
  // empty: nothing is recorded and a cut commit cannot go on. The caller
  // removes it once the commit succeeded.
  std::string CommitJournal = {};
  // False: a finished overlay stage file is not synced. For a caller that
  // never commits from a stage left by an earlier process (it wipes the
  // stage first, and keeps no journal): Commit reads the files back from
  // the page cache in this process.
  bool SyncStage = true;
  // For tests: called after each commit step is carried out (recorded
  // false) and after it is recorded (true); a throw ends Commit there, as
  // a kill would.
  std::function<void(int64_t step, bool recorded)> OnCommitStep = nullptr;
};

// Checks in this order ("overlaybowl: TargetContainer must not be nil",
// "... SourceContainer must not be nil", "... OutputFolder must not be
// nil", "... OutputFolder must exist", "... OutputFolder must exist and be
// a directory", "... StageFolder must not be nil"), then makes StageFolder
// (0755, with parents). Borrows the containers. Until Commit the output
// folder is only read; Commit removes the old entries whose path the new
// build has as another kind (file, link, folder), old files still to be
// read waiting under temporary names meanwhile, makes folders and links,
// carries out the transpositions, moves plain stage files in, plays the
// overlays onto the old files and removes ghosts. Every file it writes,
// moves or keeps takes its new mode (OsPermissions with 0644). An old
// folder that becomes a file or link while it holds entries of no build
// fails Commit before anything changes. With a CommitJournal, a
// commit cut off at any point goes on where it stopped when a bowl resumed
// from the same checkpoint (after all its files were patched) commits
// again. An overlay that skips past the end of its old file, and a stage
// or old file gone missing, fail Commit before anything more is changed
// (the skip: "corrupted patch: ...").
std::unique_ptr<Bowl> NewOverlayBowl(const OverlayBowlParams& params);

// Registers OverlayBowlCheckpoint and OverlayEntryWriterCheckpoint (and the
// bowl records) with the checkpoint serialiser. Called from main at
// start-up; harmless twice.
void RegisterTypes();

}  // namespace quarn::pwr::bowl
