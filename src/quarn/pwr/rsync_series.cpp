/*
 * Turns the message that Read left in msg_ into an engine operation, after checking that a block
 * range names an existing old file.
 */
#include "quarn/pwr/rsync_series.h"

#include <utility>

namespace quarn::pwr {

void RsyncSeriesReader::ReadTraced() {
  try {
    patch_->ReadMessage(msg_);
  } catch (const core::Error& e) {
    texts_->OnReadError(e);
    throw core::WithStack(e);
  }
}

bool RsyncSeriesReader::Decode(wsync::Operation& op, bool owned) {
  switch (msg_.Type) {
    case wire::SyncOpType::BLOCK_RANGE: {
      const auto n = static_cast<int64_t>(old_->Files.size());
      // With 3 old files, indexes 0 to 2 pass. CopiesWholeFile later indexes old.Files with this
      // value unchecked.
      if (msg_.FileIndex < 0 || msg_.FileIndex >= n) {
        throw core::Errorf("corrupted patch: block range names old file {} of {}", msg_.FileIndex, n);
      }
      op = wsync::Operation();
      op.Type = wsync::OpBlockRange;
      op.FileIndex = msg_.FileIndex;
      op.BlockIndex = msg_.BlockIndex;
      op.BlockSpan = msg_.BlockSpan;
      return true;
    }
    case wire::SyncOpType::DATA:
      if (owned) {
        // The move takes the bytes out of msg_, so an owned message can be decoded only once.
        op = wsync::Operation::MakeData(std::move(msg_.Data));
      } else {
        op = wsync::Operation();
        op.Type = wsync::OpData;
        op.Data = msg_.Data;
      }
      return true;
    case wire::SyncOpType::HEY_YOU_DID_IT:
      return false;
    default:
      throw texts_->UnknownOp(msg_.Type);
  }
}

}  // namespace quarn::pwr
