// A window of fixed size over random-access data.
//
// Thread safety: ReadAt and Size may be called from several threads at once
// when the underlying ReaderAt allows it; Read and Seek move the one
// position and need a single thread.
#pragma once

#include "core/io/io.h"

namespace core::io {

// Reads bytes [offset, offset + size) of a ReaderAt as a stream of its own,
// positions counted from the start of the window. Borrows the ReaderAt,
// which must outlive the section.
class SectionReader final : public ReadSeeker, public ReaderAt {
 public:
  // REQUIRES: offset >= 0, size >= 0. A window past the largest offset is
  // cut at it.
  SectionReader(ReaderAt& r, int64_t offset, int64_t size);

  // Reads from the position; 0 at or past the end of the window.
  size_t Read(ByteSpan buf) override;
  // Relative to the window; 0 for offsets outside [0, Size()). Never reads
  // past the window's end. Throws "section reader: negative offset" for
  // offset < 0.
  size_t ReadAt(ByteSpan buf, int64_t offset) override;
  // The position may go past the end (reads there give 0). Throws
  // "seek: invalid offset" when it would fall before the window.
  int64_t Seek(int64_t offset, Whence whence) override;

  int64_t Size() const { return limit_ - base_; }

 private:
  ReaderAt* r_;
  int64_t base_;
  int64_t pos_;
  int64_t limit_;
};

}  // namespace core::io
