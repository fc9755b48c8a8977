// Small byte-stream interfaces shared by every area.
//
// Conventions: Read returns the number of bytes read, 0 only at end of
// stream (or for an empty buffer); short reads are allowed. Write writes the
// whole buffer or throws. ReadAt fills as much as it can and returns the
// count; a count below the buffer's size means the end of the data was
// reached. Failures throw core::Error.
//
// The unions (ReadSeeker, File, ...) inherit their parts virtually, so one
// class may implement several unions and still convert to each part once.
//
// Thread safety: an implementation says so; by default one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Closes `c` (which may be null) when the scope ends, dropping any error:
// for files opened to be read, whose close loses nothing.
class CloseOnExit {
 public:
  explicit CloseOnExit(Closer* c = nullptr) : c_(c) {}
  // Closes `c` instead, at the same time.
  void Reset(Closer* c) { c_ = c; }
  ~CloseOnExit();
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Closer* c_;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // The next byte, or nullopt at end of stream.
  virtual std::optional<std::byte> ReadByte() = 0;
};

class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class WriteSeeker : public virtual Writer, public virtual Seeker {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};
class ReadWriteCloser : public virtual ReadWriter, public virtual ReadCloser,
                        public virtual WriteCloser {};
class ReadWriteSeeker : public virtual ReadWriter, public virtual ReadSeeker,
                        public virtual WriteSeeker {};

// Borrowed views between text and bytes; they alias the argument.
inline ConstByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}
inline std::string_view AsString(ConstByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads exactly buf.size() bytes. Throws core::ErrEOF() when the stream
// ended before the first byte, core::ErrUnexpectedEOF() when it ended after
// some (the bytes read so far are in buf); errors of r pass through. An empty
// buf reads nothing and succeeds.
void ReadFull(Reader& r, ByteSpan buf);

// Reads r to its end. Errors of r pass through (what was read is dropped).
std::vector<std::byte> ReadAll(Reader& r);
std::string ReadAllString(Reader& r);

// Copies r to w until r's end of stream; returns the bytes copied. Errors of
// either side pass through. The first form uses a 32 KiB buffer of its own;
// the second reuses `buf` (REQUIRES: !buf.empty()).
int64_t Copy(Writer& w, Reader& r);
int64_t Copy(Writer& w, Reader& r, ByteSpan buf);

// Copies at most n bytes; returns the count, which is below n only when r
// ended first (callers that need exactly n compare). n <= 0 copies nothing.
int64_t CopyN(Writer& w, Reader& r, int64_t n);
int64_t CopyN(Writer& w, Reader& r, int64_t n, ByteSpan buf);

// Reads from r until n bytes were delivered, then reports end of stream.
// Borrows r, which must outlive it.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(&r), remaining_(n) {}
  size_t Read(ByteSpan buf) override;
  int64_t Remaining() const { return remaining_; }

 private:
  Reader* r_;
  int64_t remaining_;
};
inline LimitedReader LimitReader(Reader& r, int64_t n) { return LimitedReader(r, n); }

// Writes every chunk to each writer in turn; the first failure stops the
// write and passes through. Borrows the writers.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  void Write(ConstByteSpan data) override;

 private:
  std::vector<Writer*> writers_;
};

// A process-wide writer that accepts and drops every byte. Thread-safe.
Writer& Discard();

}  // namespace core::io
