// Small byte-stream interfaces shared by every area.
//
// Conventions: Read returns the number of bytes read, 0 only at end of
// stream (or for an empty buffer); short reads are allowed. Write writes the
// whole buffer or throws. ReadAt fills as much as it can and returns the
// count; a count below the buffer's size means the end of the data was
// reached. Failures throw core::Error.
//
// Thread safety: an implementation says so; by default one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::io {

using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns 0 at end of stream.
  virtual size_t Read(ByteSpan buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or throws.
  virtual void Write(ConstByteSpan data) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at offset; fewer only at the end of data.
  virtual size_t ReadAt(ByteSpan buf, int64_t offset) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position; returns the new absolute offset.
  virtual int64_t Seek(int64_t offset, Whence whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the resource. A second Close may throw core::ErrClosed().
  virtual void Close() = 0;
};

}  // namespace core::io
