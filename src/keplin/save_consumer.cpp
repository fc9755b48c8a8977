/*
 * Holds the default SaveAfterSync, where a throwing sync keeps Save from running, and the
 * do-nothing consumer, a function static built on the first call and shared by later ones.
 */
#include "keplin/save_consumer.h"

namespace keplin {

AfterSaveAction SaveConsumer::SaveAfterSync(const ExtractorCheckpoint& checkpoint, SyncFunc sync) {
  if (sync) sync();
  return Save(checkpoint);
}

namespace {

class Nop final : public SaveConsumer {
 public:
  AfterSaveAction Save(const ExtractorCheckpoint&) override { return AfterSaveContinue; }
  bool ShouldSave(int64_t) override { return false; }
};

}  // namespace

std::shared_ptr<SaveConsumer> NopSaveConsumer() {
  static const std::shared_ptr<SaveConsumer> nop = std::make_shared<Nop>();
  return nop;
}

}  // namespace keplin
