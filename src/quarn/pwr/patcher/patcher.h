// The resumable patcher: applies one patch to an old build, writing the new
// build's regular files through a bowl, and can stop between two messages,
// hand a checkpoint to its save consumer and continue from it in another
// process without reading or applying again what came before.
//
// Directories, links and the final placement of files are the bowl's work
// at Commit, which the caller starts after a successful Resume.
//
// Thread safety: a patcher is used by one thread at a time; Resume calls
// the save consumer, the bowl, its writers and the pool on that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/record/record.h"
#include "keplin/keplin.h"
#include "quarn/pwr/bowl/bowl.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr::patcher {

using FileKind = int32_t;
inline constexpr FileKind FileKindRsync = 1;
inline constexpr FileKind FileKindBsdiff = 2;

// The series header of the file in progress, as a stored record.
struct SeriesHeader {
  int32_t Type = 0;  // wire::SyncHeaderType
  int64_t FileIndex = 0;
};
VESTORIA_RECORD_DECL(SeriesHeader);

struct RsyncCheckpoint {
  std::shared_ptr<bowl::WriterCheckpoint> WriterCheckpoint;
};
VESTORIA_RECORD_DECL(RsyncCheckpoint);

struct BsdiffCheckpoint {
  std::shared_ptr<bowl::WriterCheckpoint> WriterCheckpoint;
  int64_t OldOffset = 0;    // read position in the old file
  int64_t TargetIndex = 0;  // the old file the series reads
};
VESTORIA_RECORD_DECL(BsdiffCheckpoint);

// The resumable position of a patcher; the caller stores it whole.
struct Checkpoint {
  std::shared_ptr<wire::MessageReaderCheckpoint> MessageCheckpoint;
  int64_t FileIndex = 0;
  patcher::FileKind FileKind = 0;
  std::shared_ptr<bowl::BowlCheckpoint> BowlCheckpoint;
  std::shared_ptr<SeriesHeader> SyncHeader;
  std::shared_ptr<patcher::RsyncCheckpoint> RsyncCheckpoint;
  std::shared_ptr<patcher::BsdiffCheckpoint> BsdiffCheckpoint;
};
VESTORIA_RECORD_DECL(Checkpoint);

enum AfterSaveAction : int32_t { AfterSaveContinue = 1, AfterSaveStop = 2 };

class SaveConsumer {
 public:
  virtual ~SaveConsumer() = default;
  // True asks for a checkpoint at the next opportunity. May call Progress.
  virtual bool ShouldSave() = 0;
  // Receives a new checkpoint (it may keep it). AfterSaveStop ends Resume
  // with ErrStop; any other value continues. A throw ends Resume with it.
  virtual AfterSaveAction Save(std::shared_ptr<Checkpoint> checkpoint) = 0;
};

// "patching was stopped after save!"; tested with core::Is on the root cause.
const core::Error& ErrStop();

class Patcher {
 public:
  virtual ~Patcher() = default;
  // The new and old build as read from the patch; they live as long as the
  // patcher.
  virtual const tlc::Container& GetSourceContainer() const = 0;
  virtual const tlc::Container& GetTargetContainer() const = 0;
  // The patch header (compression settings), as read.
  virtual const wire::PatchHeader& GetHeader() const = 0;
  // Progress 0..1 of the patch stream. Safe from inside ShouldSave.
  virtual double Progress() const = 0;
  // Applies every new file from `checkpoint` on (null: from the first),
  // reading old files from `pool` (closed on every way out) and writing
  // through `bowl`. Never commits. A checkpoint must come from a patcher of
  // the same patch. Throws: ErrStop (wrapped) after a save answered stop;
  // "while resuming bowl: ..."; "corrupted patch ..." for series that do
  // not match the containers (a series writing past its file's size or,
  // rsync, falling short of it, with the one-shot applier's messages; a
  // wrong file index; a bsdiff size mismatch); errors of
  // the stream, the pool, the bowl and its writers as they come. Both
  // borrowed objects must outlive the call.
  virtual void Resume(std::shared_ptr<Checkpoint> checkpoint, wsync::Pool& pool, bowl::Bowl& bowl) = 0;
  // Throws "patcher: no checkpoint can be taken while reading ahead" for a
  // patcher made with ReadAhead.
  virtual void SetSaveConsumer(std::shared_ptr<SaveConsumer> sc) = 0;
};

struct Options {
  // Decode the patch on a thread of its own while the files are written.
  // Such a patcher never takes a checkpoint: for a step that is run again
  // from its start when cut off.
  bool ReadAhead = false;
};

// Reads the patch header and both containers from `source` (borrowed: it
// must outlive the patcher), which must resume at 0 ("expected source to
// resume at 0, got %d"). `consumer` (may be null; borrowed) gets debug
// lines and progress labels. Throws wire::ErrFormat() (wrapped) for another
// magic, and the stream's and the decompressor's errors.
std::unique_ptr<Patcher> New(keplin::SeekSource& source, const state::Consumer* consumer, Options options = {});

// Registers the patcher's records with the checkpoint serialiser. Called
// from main at start-up; harmless twice.
void RegisterTypes();

}  // namespace quarn::pwr::patcher
