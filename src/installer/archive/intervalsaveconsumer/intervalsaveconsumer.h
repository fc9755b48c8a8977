// The extraction save consumer of the install engine: keeps the latest
// extraction checkpoint in one JSON file of the staging folder
// ("install-state.dat", "download-state.dat"; docs/formats/checkpoints.md),
// at most once per interval, answers stop once the operation is cancelled,
// and reads the checkpoint back when the operation resumes.
//
// The file is replaced from a background thread (keplin::CheckpointWriter):
// the entry's bytes are made durable first, then the file is replaced
// atomically (0644). A failed sync fails the extraction, since what the
// checkpoint counts is not known durable; a failed replacement only warns
// "saveconsumer: Could not persist extractor state: %s" and the extraction
// goes on. Before answering stop the consumer waits until the checkpoint to
// resume from is on disk.
//
// Thread safety: one extraction thread uses a consumer (keplin's rule).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/time.h"
#include "keplin/checkpoint_writer.h"
#include "keplin/save_consumer.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace installer::archive::intervalsaveconsumer {

// What every user passes: one save a second.
inline constexpr core::Duration kDefaultInterval = core::kSecond;

class SaveConsumer final : public keplin::SaveConsumer {
 public:
  // Reads and writes nothing yet; the first save comes one interval after
  // now (on ctx's clock). `consumer` (may be null) is borrowed for the
  // consumer's life.
  SaveConsumer(std::string state_path, core::Duration interval, const quarn::state::Consumer* consumer,
               core::Context ctx);
  ~SaveConsumer() override;

  // The checkpoint of the file; null when there is none. Throws "opening
  // extractor checkpoint file: ..." or "decoding extractor checkpoint: ...".
  std::shared_ptr<keplin::ExtractorCheckpoint> Load() const;

  // True once ctx is cancelled, else when an interval has passed since the
  // last save. `copied` is not used.
  bool ShouldSave(int64_t copied) override;
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& checkpoint) override;
  // Queues the checkpoint behind `sync`; throws a failure of an earlier
  // sync. AfterSaveStop (after the file is written) when ctx is cancelled.
  keplin::AfterSaveAction SaveAfterSync(const keplin::ExtractorCheckpoint& checkpoint,
                                        keplin::SyncFunc sync) override;

  // Waits for queued checkpoints; throws a sync failure, warns about a
  // failed replacement. Idempotent.
  void Close();

  const std::string& StatePath() const { return state_path_; }

 private:
  // Throws a sync failure; warns about anything else.
  void Settle(const core::Error& err) const;
  bool Cancelled() const { return ctx_.Err().has_value(); }

  std::string state_path_;
  core::Duration interval_;
  const quarn::state::Consumer* consumer_;
  core::Context ctx_;
  core::Clock::MonoTime last_save_;
  std::unique_ptr<keplin::CheckpointWriter> writer_;  // made on the first save
};

// A shared consumer, as extractors keep them.
std::shared_ptr<SaveConsumer> New(std::string state_path, core::Duration interval,
                                  const quarn::state::Consumer* consumer, core::Context ctx);

// The checkpoint encoded as the state files hold it (one JSON object).
std::string EncodeCheckpoint(const keplin::ExtractorCheckpoint& checkpoint);

}  // namespace installer::archive::intervalsaveconsumer
