// The null pool: files that have lengths but no bytes, and writers that
// keep nothing. Used where only sizes matter (dry runs, checking the shape
// of a patch) and as a sink.
//
// Thread safety: NullReader and NopWriteCloser share nothing; the pool's
// own current reader is one thread's at a time (use NewReader elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::pools::nullpool {

// Reports `size` bytes read without writing into the caller's buffer.
class NullReader final : public core::io::ReadSeeker {
 public:
  explicit NullReader(int64_t size) : size_(size) {}
  // min(buf.size(), size - offset) bytes "read"; 0 at or past the end.
  size_t Read(core::io::ByteSpan buf) override;
  // From the start, the current position or the end (size + offset).
  // Throws "nullpool: negative position" (the position stays) when the
  // result would be negative.
  int64_t Seek(int64_t offset, core::io::Whence whence) override;

 private:
  int64_t offset_ = 0;
  int64_t size_ = 0;
};

// Accepts and drops every byte; Close does nothing.
class NopWriteCloser final : public core::io::WriteCloser {
 public:
  void Write(core::io::ConstByteSpan) override {}
  void Close() override {}
};

class NullPool final : public wsync::WritablePool {
 public:
  // Borrows `container`, which must outlive the pool.
  explicit NullPool(const tlc::Container& container) : container_(&container) {}

  void Close() override {}
  // A new NullReader at position 0 sized as the container's file; it
  // replaces the previous one the pool handed out.
  core::io::ReadSeeker& GetReadSeeker(int64_t file_index) override;
  core::io::Reader& GetReader(int64_t file_index) override;
  // 0 for every index.
  int64_t GetSize(int64_t file_index) override;
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t file_index) override;

  // A NullReader of the file owned by the caller, for use on any thread.
  std::unique_ptr<NullReader> NewReader(int64_t file_index) const;

 private:
  const tlc::Container* container_;
  std::optional<NullReader> current_;
};

std::unique_ptr<NullPool> New(const tlc::Container& container);

}  // namespace quarn::pools::nullpool
