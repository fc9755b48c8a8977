// What a patch series may write: exactly the size its new file declares.
// Shared by both appliers (the one-shot applier and the resumable patcher),
// so a corrupt series fails the same way, with the same message, in each.
//
// Thread safety: one series, one thread.
#pragma once

#include <cstdint>

#include "core/io/io.h"
#include "quarn/tlc/container.h"

namespace quarn::pwr {

class SeriesWriter final : public core::io::Writer {
 public:
  // Writes to `out` (borrowed) for new file `file` (borrowed), of which
  // `written` bytes are already there (a resumed series).
  SeriesWriter(core::io::Writer& out, const tlc::File& file, int64_t written = 0)
      : out_(&out), file_(&file), written_(written) {}

  // Passes `data` on, or throws "corrupted patch: %s is %d bytes, but its
  // series writes more" before writing anything past the declared size.
  void Write(core::io::ConstByteSpan data) override;

  // At the series' end: throws "corrupted patch: %s is %d bytes, but its
  // series wrote %d" unless exactly the declared size was written.
  void Finish() const;

  int64_t Written() const { return written_; }

 private:
  core::io::Writer* out_;
  const tlc::File* file_;
  int64_t written_;
};

}  // namespace quarn::pwr
