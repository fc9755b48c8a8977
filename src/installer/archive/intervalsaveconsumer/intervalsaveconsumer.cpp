/*
 * Keeps an extraction resumable by writing its latest checkpoint to one file and reading it back
 * later. A save encodes the checkpoint as JSON and hands it, with the entry's sync, to a
 * CheckpointWriter made on first use. What the writer throws passes through Settle, which looks
 * for the SyncFailed payload: with it the error goes on to the extractor, without it the error
 * becomes a warning. A failure of a queued write surfaces in a later save, a flush or Close, so a
 * caller that needs the last outcome must call Close itself.
 */
#include "installer/archive/intervalsaveconsumer/intervalsaveconsumer.h"

#include "core/error.h"
#include "core/io/io.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
#include "installer/bfs/crashpoint.h"
#include "quarn/state/consumer.h"

namespace installer::archive::intervalsaveconsumer {

namespace {

// Marks the failure of an entry's sync, so that it can be told from a
// failed replacement of the file (CheckpointWriter throws both).
struct SyncFailed {};

// An empty sync goes through unwrapped: the lambda would turn "nothing to sync" into a callable
// with no target inside.
keplin::SyncFunc Tagged(keplin::SyncFunc sync) {
  if (!sync) return sync;
  return [sync = std::move(sync)] {
    try {
      sync();
    } catch (...) {
      throw core::Wrap(core::FromCurrentException(), "syncing extracted file").WithPayload(SyncFailed{});
    }
  };
}

}  // namespace

std::string EncodeCheckpoint(const keplin::ExtractorCheckpoint& checkpoint) {
  return core::record::ToJSON(checkpoint);
}

SaveConsumer::SaveConsumer(std::string state_path, core::Duration interval, const quarn::state::Consumer* consumer,
                           core::Context ctx)
    : state_path_(std::move(state_path)),
      interval_(interval),
      consumer_(consumer),
      ctx_(std::move(ctx)),
      last_save_(ctx_.GetClock().MonotonicNow()) {}

SaveConsumer::~SaveConsumer() {
  // An exception that leaves a destructor ends the process, so a sync failure still pending here
  // is dropped.
  try {
    Close();
  } catch (const core::Error&) {
    // The extraction has reported its own outcome.
  }
}

std::shared_ptr<keplin::ExtractorCheckpoint> SaveConsumer::Load() const {
  std::vector<std::byte> bytes;
  try {
    bytes = core::io::ReadFile(state_path_);
  } catch (const core::Error& e) {
    // Only a missing file means "start from the beginning"; any other read failure must not pass
    // for it.
    if (core::IsNotExist(e)) return nullptr;
    throw core::Wrap(e, "opening extractor checkpoint file");
  }
  auto checkpoint = std::make_shared<keplin::ExtractorCheckpoint>();
  core::Wrapped("decoding extractor checkpoint", [&] {
    core::record::DecodeJSON(core::io::AsString(bytes), checkpoint.get());
  });
  return checkpoint;
}

bool SaveConsumer::ShouldSave(int64_t /*copied*/) {
  // Makes the extractor call a save even before the interval is over, since it is the save's
  // return value that carries the stop.
  if (Cancelled()) return true;
  return ctx_.GetClock().MonotonicNow() - last_save_ >= interval_.Chrono();
}

keplin::AfterSaveAction SaveConsumer::Save(const keplin::ExtractorCheckpoint& checkpoint) {
  return SaveAfterSync(checkpoint, nullptr);
}

void SaveConsumer::Settle(const core::Error& err) const {
  if (core::As<SyncFailed>(err) != nullptr) throw err;
  quarn::state::Warnf(consumer_, "saveconsumer: Could not persist extractor state: {}", err.Message());
}

keplin::AfterSaveAction SaveConsumer::SaveAfterSync(const keplin::ExtractorCheckpoint& checkpoint,
                                                    keplin::SyncFunc sync) {
  // Restarted before any work, so a save that fails still counts and is not tried again until an
  // interval has passed.
  last_save_ = ctx_.GetClock().MonotonicNow();
  bfs::CrashPoint("save");
  std::string bytes;
  try {
    bytes = EncodeCheckpoint(checkpoint);
  } catch (const core::Error& e) {
    // Nothing to persist, but the bytes still have to be durable for the
    // next checkpoint that does reach the file.
    if (sync) Tagged(std::move(sync))();
    Settle(core::Wrap(e, "encoding checkpoint file"));
    return Cancelled() ? keplin::AfterSaveStop : keplin::AfterSaveContinue;
  }
  if (!writer_) writer_ = std::make_unique<keplin::CheckpointWriter>(state_path_, 0644);
  // Both bytes and job outlive the first Write, because the retry below needs them when that call
  // throws.
  keplin::SyncFunc job = Tagged(std::move(sync));
  try {
    writer_->Write(bytes, job);
  } catch (const core::Error& e) {
    // An earlier replacement failed (thrown once, nothing queued): report
    // it and queue again. A sync failure is thrown by Settle.
    Settle(e);
    try {
      writer_->Write(std::move(bytes), job);
    } catch (const core::Error& again) {
      // There is no third attempt: this checkpoint is given up with a warning, and the next save
      // writes a newer one.
      Settle(again);
    }
  }
  // Checked after queuing, so a cancel that arrives during the save is answered here too.
  if (Cancelled()) {
    try {
      writer_->Flush();
    } catch (const core::Error& e) {
      Settle(e);
    }
    return keplin::AfterSaveStop;
  }
  return keplin::AfterSaveContinue;
}

void SaveConsumer::Close() {
  if (!writer_) return;
  try {
    writer_->Close();
  } catch (const core::Error& e) {
    Settle(e);
  }
}

std::shared_ptr<SaveConsumer> New(std::string state_path, core::Duration interval,
                                  const quarn::state::Consumer* consumer, core::Context ctx) {
  return std::make_shared<SaveConsumer>(std::move(state_path), interval, consumer, std::move(ctx));
}

}  // namespace installer::archive::intervalsaveconsumer
