// The series of a patch, file by file (private to the applier): rsync
// series through one engine, small files on the caller's thread and large
// ones with their operations read ahead on a thread of their own; bsdiff
// series through the bsdiff applier.
//
// Thread safety: a SeriesPatcher serves one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "quarn/bsdiff/patch.h"
#include "quarn/pwr/apply.h"
#include "quarn/pwr/rsync_series.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/read_context.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr {

// What every series of one application reads from and writes to; all
// borrowed.
struct SeriesTarget {
  wire::ReadContext* Patch = nullptr;
  const tlc::Container* Old = nullptr;
  const tlc::Container* New = nullptr;
  wsync::Pool* OldPool = nullptr;
  wsync::WritablePool* Out = nullptr;
  const state::Consumer* Consumer = nullptr;  // may be null
  bool InPlace = false;
  // Old blocks that cannot be read fail the series; otherwise they are
  // written as zeros and the validation reports the wound.
  bool FailFast = true;
};

class SeriesPatcher {
 public:
  explicit SeriesPatcher(const SeriesTarget& target) : target_(target) {}

  // Patches new file `index` from its rsync series (its header read). In
  // place, a new file that is an old file unchanged is not written: its
  // transposition is returned instead.
  std::optional<Transposition> PatchRsync(int64_t index);

  // Patches new file `index` from its bsdiff series (its header read).
  void PatchBsdiff(int64_t index);

 private:
  using NextFunc = std::function<bool(wsync::Operation&)>;
  std::optional<Transposition> ApplyOps(int64_t index, const NextFunc& next);
  std::optional<Transposition> ApplyOpsReadAhead(int64_t index);
  std::function<void(int64_t)> FileProgress(const tlc::File& file) const;

  SeriesTarget target_;
  RsyncSeriesEngine engine_;
  bsdiff::PatchContext bsdiff_;
};

}  // namespace quarn::pwr
