/*
 * Holds a series to its file's declared size: Write refuses a surplus before passing it on, Finish
 * refuses a shortfall.
 */
#include "quarn/pwr/series_writer.h"

#include "core/error.h"

namespace quarn::pwr {

void SeriesWriter::Write(core::io::ConstByteSpan data) {
  // With 8 of 10 bytes written, 2 more pass and 3 throw.
  if (static_cast<int64_t>(data.size()) > file_->Size - written_) {
    throw core::Errorf("corrupted patch: {} is {} bytes, but its series writes more", file_->Path, file_->Size);
  }
  out_->Write(data);
  written_ += static_cast<int64_t>(data.size());
}

void SeriesWriter::Finish() const {
  if (written_ != file_->Size) {
    throw core::Errorf("corrupted patch: {} is {} bytes, but its series wrote {}", file_->Path, file_->Size,
                       written_);
  }
}

}  // namespace quarn::pwr
