// The consumer an extractor hands its checkpoints to (entry.h): it decides
// when a checkpoint is wanted and whether extraction goes on after it.
//
// Thread safety: a SaveConsumer belongs to the one thread that runs the
// extraction, where all its calls happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "keplin/entry.h"
#include "keplin/keplin.h"

namespace keplin {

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
