/*
 * Presents a window of a ReaderAt as a stream. Base, position and limit are absolute offsets in
 * the underlying data; callers see offsets relative to the base.
 */
#include "core/io/section.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "core/error.h"

namespace core::io {

SectionReader::SectionReader(ReaderAt& r, int64_t offset, int64_t size)
    : r_(&r), base_(offset), pos_(offset) {
  assert(offset >= 0 && size >= 0);
  // Compares by subtraction because offset + size itself could overflow.
  limit_ = size > std::numeric_limits<int64_t>::max() - offset ? std::numeric_limits<int64_t>::max()
                                                                 : offset + size;
}

size_t SectionReader::Read(ByteSpan buf) {
  if (pos_ >= limit_ || buf.empty()) return 0;
  // With base 100, size 10 and position 107, a buffer of 8 is cut to 3 bytes.
  if (int64_t(buf.size()) > limit_ - pos_) buf = buf.first(size_t(limit_ - pos_));
  size_t n = r_->ReadAt(buf, pos_);
  pos_ += int64_t(n);
  return n;
}

size_t SectionReader::ReadAt(ByteSpan buf, int64_t offset) {
  if (offset < 0) throw New("section reader: negative offset");
  if (offset >= Size() || buf.empty()) return 0;
  int64_t at = base_ + offset;
  if (int64_t(buf.size()) > limit_ - at) buf = buf.first(size_t(limit_ - at));
  return r_->ReadAt(buf, at);
}

int64_t SectionReader::Seek(int64_t offset, Whence whence) {
  int64_t from = base_;
  switch (whence) {
    case Whence::kStart: from = base_; break;
    case Whence::kCurrent: from = pos_; break;
    case Whence::kEnd: from = limit_; break;
  }
  // Overflow-safe form of from + offset < base_.
  if (offset < base_ - from) throw New("seek: invalid offset");
  // from is never negative, so only a positive offset can overflow.
  if (offset > 0 && from > std::numeric_limits<int64_t>::max() - offset) throw New("seek: invalid offset");
  pos_ = from + offset;
  // With base 100 and size 10, Seek(-3, kEnd) moves to 107 and returns 7.
  return pos_ - base_;
}

}  // namespace core::io
