// In-memory readers and writers, and buffered wrappers over streams.
//
// Thread safety: none of these classes is thread-safe; one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"

namespace core::io {

// A reader over bytes held in memory, with random access and seeking. It
// either borrows the bytes (span and string_view forms: they must outlive
// the reader) or owns them (vector and string forms).
class BytesReader final : public ReadSeeker, public ReaderAt, public ByteReader {
 public:
  BytesReader() = default;
  explicit BytesReader(ConstByteSpan data) : data_(data) {}
  explicit BytesReader(std::string_view text) : data_(AsBytes(text)) {}
  explicit BytesReader(std::vector<std::byte>&& owned);
  explicit BytesReader(std::string&& owned);
  BytesReader(BytesReader&& other) noexcept;
  BytesReader& operator=(BytesReader&& other) noexcept;

  // Reads from the position; 0 at or past the end.
  size_t Read(ByteSpan buf) override;
  std::optional<std::byte> ReadByte() override;
  // Independent of the position; 0 when offset >= Size(). Throws
  // "bytes reader: negative offset" for offset < 0.
  size_t ReadAt(ByteSpan buf, int64_t offset) override;
  // The position may go past the end (reads there give 0). Throws
  // "bytes reader: negative position" when it would become negative.
  int64_t Seek(int64_t offset, Whence whence) override;

  int64_t Size() const { return int64_t(data_.size()); }
  // Bytes not yet read (0 when the position is at or past the end).
  int64_t Len() const;

 private:
  std::vector<std::byte> owned_;
  ConstByteSpan data_;
  int64_t pos_ = 0;
};

// A writer that appends to a growing byte buffer it owns.
class BufferWriter final : public Writer {
 public:
  void Write(ConstByteSpan data) override;
  void Write(std::string_view text) { Write(AsBytes(text)); }

  // The bytes written so far; valid until the next Write or Reset.
  ConstByteSpan Bytes() const { return buf_; }
  std::string_view String() const { return AsString(buf_); }
  size_t Size() const { return buf_.size(); }
  // Hands the bytes over and leaves the buffer empty.
  std::vector<std::byte> Take() { return std::exchange(buf_, {}); }
  void Reset() { buf_.clear(); }

 private:
  std::vector<std::byte> buf_;
};

inline constexpr size_t kDefaultBufferSize = 4096;

// A fixed-size byte buffer left uninitialised: its owner reads only bytes
// it wrote, so a large buffer costs no clearing and only the pages used.
class RawBuffer {
 public:
  explicit RawBuffer(size_t n) : p_(new std::byte[n]), n_(n) {}
  std::byte* data() { return p_.get(); }
  const std::byte* data() const { return p_.get(); }
  size_t size() const { return n_; }
  std::byte* begin() { return p_.get(); }
  std::byte* end() { return p_.get() + n_; }
  const std::byte* begin() const { return p_.get(); }
  const std::byte* end() const { return p_.get() + n_; }
  std::byte& operator[](size_t i) { return p_[i]; }
  std::byte operator[](size_t i) const { return p_[i]; }

 private:
  std::unique_ptr<std::byte[]> p_;
  size_t n_;
};

// Reads a source through a buffer of fixed size. Borrows the source. A
// failure of the source is remembered: once the buffered bytes are used up,
// every later read throws it again, until Reset.
class BufferedReader final : public BufferedInput {
 public:
  // REQUIRES: size > 0. The source may be set later with Reset.
  explicit BufferedReader(Reader* source = nullptr, size_t size = kDefaultBufferSize);

  // Points the reader at a new source (may be null): nothing buffered, no
  // remembered failure. Pooled readers are reused this way.
  void Reset(Reader* source);

  // Buffered bytes first; a read into a buffer at least as large as ours
  // goes straight to the source when nothing is buffered.
  size_t Read(ByteSpan buf) override;
  std::optional<std::byte> ReadByte() override;
  // The next n bytes without consuming them; fewer only at end of stream.
  // Valid until the next call on this reader. REQUIRES: n <= Size().
  ConstByteSpan Peek(size_t n);
  // Skips up to n bytes; returns the count (fewer only at end of stream).
  size_t Discard(size_t n);
  // BufferedInput: the buffered bytes (refilled when empty) and their use.
  ConstByteSpan Borrow() override;
  void Consume(size_t n) override;

  size_t Buffered() const { return end_ - start_; }
  size_t Size() const { return buf_.size(); }

 private:
  // Reads once from the source into the free tail of the buffer; false at
  // end of stream.
  bool Fill();
  void ThrowIfFailed() const;

  Reader* source_;
  RawBuffer buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<Error> err_;
};

// Collects writes in a buffer of fixed size and passes them on in large
// chunks. Borrows the destination. The destructor does not flush: callers
// call Flush. After a failure of the destination every Write and Flush
// throws that failure again, until Reset.
class BufferedWriter final : public Writer {
 public:
  // REQUIRES: size > 0. The destination may be set later with Reset.
  explicit BufferedWriter(Writer* dest = nullptr, size_t size = kDefaultBufferSize);

  // Points the writer at a new destination (may be null), dropping what is
  // buffered and any remembered failure.
  void Reset(Writer* dest);

  void Write(ConstByteSpan data) override;
  void WriteByte(std::byte b);
  // Passes the buffered bytes on. REQUIRES: a destination is set.
  void Flush();

  size_t Buffered() const { return used_; }
  size_t Available() const { return buf_.size() - used_; }
  size_t Size() const { return buf_.size(); }

 private:
  void ThrowIfFailed() const;
  void Pass(ConstByteSpan data);

  Writer* dest_;
  RawBuffer buf_;
  size_t used_ = 0;
  std::optional<Error> err_;
};

}  // namespace core::io
