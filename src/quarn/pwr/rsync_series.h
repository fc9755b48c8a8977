// One rsync series of a patch: its operations read from the patch, checked
// against the old build, and carried out onto a new file. Both appliers
// (the one-shot applier and the resumable patcher) read and apply their
// rsync series here; each words the failures of a bad series its own way.
//
// Thread safety: a reader or an engine serves one thread at a time.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "quarn/pwr/series_writer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"
#include "quarn/wsync/pool.h"
#include "quarn/wsync/wsync.h"

namespace quarn::pwr {

// Engine blocks covering a file of `size` bytes.
inline int64_t BlockCount(int64_t size) { return (size + wsync::kBlockSize - 1) / wsync::kBlockSize; }

// How a caller words what it meets in a series it cannot apply.
struct RsyncSeriesTexts {
  // The error thrown for an operation of a type the format does not know.
  core::Error (*UnknownOp)(wire::SyncOpType type);
  // Sees a read error of the patch before it is rethrown (with a stack);
  // null lets it through untouched.
  void (*OnReadError)(const core::Error& e) = nullptr;
};

// Reads the operations of one rsync series from the patch.
class RsyncSeriesReader {
 public:
  // `patch`, `old` and `texts` are borrowed for the reader's life.
  RsyncSeriesReader(wire::ReadContext& patch, const tlc::Container& old, const RsyncSeriesTexts& texts)
      : patch_(&patch), old_(&old), texts_(&texts) {}

  // Reads the next message of the series, as it stands (valid until the
  // next Read). Throws the patch's read error.
  const wire::SyncOp& Read() {
    if (texts_->OnReadError == nullptr) {
      patch_->ReadMessage(msg_);
    } else {
      ReadTraced();
    }
    return msg_;
  }

  // Turns the message Read last into `op`; false when it ends the series.
  // A data operation views this reader's buffer until the next Read unless
  // `owned`. Throws "corrupted patch: block range names old file %d of %d"
  // and the caller's UnknownOp.
  bool Decode(wsync::Operation& op, bool owned = false);

  // Read and Decode.
  bool Next(wsync::Operation& op, bool owned = false) {
    Read();
    return Decode(op, owned);
  }

 private:
  void ReadTraced();

  wire::ReadContext* patch_;
  const tlc::Container* old_;
  const RsyncSeriesTexts* texts_;
  wire::SyncOp msg_;
};

// True when `op`, the first (decoded) operation of new file `nf`'s series,
// copies an old file of the same size whole: the new file is that old one
// unchanged.
inline bool CopiesWholeFile(const wsync::Operation& op, const tlc::Container& old, const tlc::File& nf) {
  return op.Type == wsync::OpBlockRange && op.BlockIndex == 0 && op.BlockSpan == BlockCount(nf.Size) &&
         old.Files[size_t(op.FileIndex)].Size == nf.Size;
}

// Carries out rsync series; reuses its buffers from one file to the next.
class RsyncSeriesEngine {
 public:
  // Applies `op` and then each operation `next(op)` yields until it returns
  // false, reading old blocks from `pool` (borrowed), and checks at the end
  // that `out` got exactly its file's size. `fail_fast` as in
  // wsync::Context::ApplySingleFull. Throws the first failure of `next`,
  // the pool or `out`; `out` is left as far as it got.
  template <class Next>
  void Apply(SeriesWriter& out, wsync::Pool& pool, wsync::Operation& op, Next&& next, bool fail_fast) {
    do {
      wsync_.ApplySingleFull(out, pool, op, fail_fast);
    } while (next(op));
    out.Finish();
  }

 private:
  wsync::Context wsync_{wsync::kBlockSize};
};

}  // namespace quarn::pwr
