// The bsdiff applier: rebuilds one new file from one old file and a series
// of Control messages. The old file is read through an LRU cache of 1024
// chunks of 32 KiB, because Add regions jump back and forth over it.
//
// Thread safety: a PatchContext, its individual contexts and its cache
// serve one thread at a time, and one series at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/io/io.h"
#include "quarn/bsdiff/lrufile/lrufile.h"
#include "quarn/wire/messages.h"

namespace quarn::bsdiff {

// Fills the record it is given with the next message (every field: the
// record is reused for every control). Throws on failure.
using ReadMessageFunc = std::function<void(wire::Message& msg)>;

class PatchContext;

// One series in progress.
class IndividualPatchContext {
 public:
  // Applies one control (read only, not retained): add data over the old
  // bytes at OldOffset, then the copy data, then OldOffset += seek.
  // Failures: an OldOffset outside [0, old length] throws the cache's
  // "invalid seek to %d, must be in [0,%d]"; add data running past the end
  // of the old file throws "bsdiff-add: expected to copy %d bytes but copied
  // %d"; errors of the old file and of the output pass up. After a failure
  // the output is incomplete.
  void Apply(const wire::Control& ctrl);

  // Current read position in the old file; saved by the resumable patcher.
  // A seek that would overflow saturates, so the next Apply fails.
  int64_t OldOffset = 0;

 private:
  friend class PatchContext;
  IndividualPatchContext(PatchContext* parent, int64_t old_offset, core::io::Writer* out)
      : OldOffset(old_offset), parent_(parent), out_(out) {}
  PatchContext* parent_;
  core::io::Writer* out_;
};

// Reusable applier state; a default-constructed one is ready. It keeps its
// 32 KiB buffer and 32 MiB cache from its first series on.
class PatchContext {
 public:
  // Starts a series over `old` (its length measured now) writing to `out`,
  // from old offset `old_offset`. Both are borrowed and must outlive the
  // returned context, which borrows this one. Ends the use of any earlier
  // individual context of this PatchContext (the cache is re-targeted).
  // Throws when the cache cannot be made or `old` cannot be measured.
  IndividualPatchContext NewIndividualPatchContext(core::io::ReadSeeker& old, int64_t old_offset,
                                                   core::io::Writer& out);

  // Applies a whole series: controls come from read_message until one has
  // `eof`; then the bytes written must equal new_size, else throws
  // "bsdiff: expected new file to be %d, was %d (%s difference)". Errors of
  // read_message, old, out and Apply pass up. With BOLVIN_LRU_STATS=1
  // prints "<rate>% hit rate" to standard output after a success.
  void Patch(core::io::ReadSeeker& old, core::io::Writer& out, int64_t new_size, const ReadMessageFunc& read_message);

 private:
  friend class IndividualPatchContext;
  std::vector<std::byte> buffer_;
  std::unique_ptr<lrufile::File> lf_;
};

}  // namespace quarn::bsdiff
