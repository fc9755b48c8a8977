/*
 * Imitates file reads by moving a position through a recorded length, without supplying data. The
 * pool looks up the length in the container and keeps one current reader for its callers, while
 * NewReader gives out independent ones.
 */
#include "quarn/pools/nullpool/nullpool.h"

#include <algorithm>

#include "core/error.h"

namespace quarn::pools::nullpool {

size_t NullReader::Read(core::io::ByteSpan buf) {
  if (offset_ < 0 || offset_ >= size_) return 0;
  // With size 4 and a 10-byte buffer the first read reports 4 and the next one 0.
  int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset_);
  offset_ += n;
  return static_cast<size_t>(n);
}

int64_t NullReader::Seek(int64_t offset, core::io::Whence whence) {
  int64_t next = offset_;
  switch (whence) {
    case core::io::Whence::kStart:
      next = offset;
      break;
    case core::io::Whence::kCurrent:
      next = offset_ + offset;
      break;
    case core::io::Whence::kEnd:
      next = size_ + offset;
      break;
    default:
      return offset_;
  }
  // Tested before offset_ is assigned, so a refused seek changes nothing. A position past the end
  // is accepted, and Read then returns 0.
  if (next < 0) throw core::New("nullpool: negative position");
  offset_ = next;
  return offset_;
}

std::unique_ptr<NullReader> NullPool::NewReader(int64_t file_index) const {
  if (file_index < 0 || static_cast<uint64_t>(file_index) >= container_->Files.size()) {
    throw core::Errorf("nullpool: file index {} out of range ({} files)", file_index, container_->Files.size());
  }
  return std::make_unique<NullReader>(container_->Files[static_cast<size_t>(file_index)].Size);
}

core::io::ReadSeeker& NullPool::GetReadSeeker(int64_t file_index) {
  // Replaces the current reader even for the same index, so each request starts at 0 and ends the
  // use of the previous one.
  current_.emplace(*NewReader(file_index));
  return *current_;
}

core::io::Reader& NullPool::GetReader(int64_t file_index) { return GetReadSeeker(file_index); }

int64_t NullPool::GetSize(int64_t) { return 0; }

std::unique_ptr<core::io::WriteCloser> NullPool::GetWriter(int64_t) { return std::make_unique<NopWriteCloser>(); }

std::unique_ptr<NullPool> New(const tlc::Container& container) { return std::make_unique<NullPool>(container); }

}  // namespace quarn::pools::nullpool
