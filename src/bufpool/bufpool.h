// Pools of 4 KiB buffered readers, buffered writers, reader-writer pairs
// and plain copy buffers, so that peer streams and the shard cache do not
// allocate a buffer for every message and blob.
//
//   bufpool::PooledReader r = bufpool::GetReader(conn);
//   ... r->Read(...) ...
//   bufpool::PutReader(std::move(r));   // or let `r` go out of scope
//
// Every Get hands out a kept object (or a new one when none is kept),
// reset onto the given stream: nothing buffered, no remembered failure.
// The handle owns the object until it is given back with Put or destroyed,
// which gives it back too; it must not be used afterwards. A pool may
// drop kept objects at any time. The streams are borrowed: they must
// outlive the handle. Writers are not flushed on the way back: the caller
// flushes first.
//
// Call Copy and CopyN qualified (bufpool::Copy): with core::io streams as
// arguments, argument lookup also finds core::io::Copy.
//
// Thread safety: Get, Put, Copy and CopyN may be called from any thread;
// a borrowed object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/io/buffer.h"
#include "core/io/io.h"

namespace bufpool {

inline constexpr size_t kBufferSize = 4096;

class ReadWriter;
using Buffer = std::array<std::byte, kBufferSize>;

namespace detail {
struct ReturnReader {
  void operator()(core::io::BufferedReader* r) const noexcept;
};
struct ReturnWriter {
  void operator()(core::io::BufferedWriter* w) const noexcept;
};
struct ReturnReadWriter {
  void operator()(ReadWriter* rw) const noexcept;
};
struct ReturnBuffer {
  void operator()(Buffer* b) const noexcept;
};
}  // namespace detail

using PooledReader = std::unique_ptr<core::io::BufferedReader, detail::ReturnReader>;
using PooledWriter = std::unique_ptr<core::io::BufferedWriter, detail::ReturnWriter>;
using PooledReadWriter = std::unique_ptr<ReadWriter, detail::ReturnReadWriter>;
using PooledBuffer = std::unique_ptr<Buffer, detail::ReturnBuffer>;

// A buffered reader and a buffered writer over one stream. Reads go
// through the reader, writes through the writer (call Flush to pass them on).
class ReadWriter final : public core::io::ReadWriter {
 public:
  size_t Read(core::io::ByteSpan buf) override { return reader_->Read(buf); }
  void Write(core::io::ConstByteSpan data) override { writer_->Write(data); }
  void Flush() { writer_->Flush(); }

  core::io::BufferedReader& Reader() { return *reader_; }
  core::io::BufferedWriter& Writer() { return *writer_; }

 private:
  friend PooledReadWriter GetReadWriter(core::io::ReadWriter& stream);
  friend struct detail::ReturnReadWriter;
  PooledReader reader_;
  PooledWriter writer_;
};

// A pooled 4096-byte buffered reader reading from `source`. Never fails.
PooledReader GetReader(core::io::Reader& source);
// Gives the reader back; nothing for a null handle.
void PutReader(PooledReader reader);

// A pooled 4096-byte buffered writer writing to `dest`. Never fails.
PooledWriter GetWriter(core::io::Writer& dest);
// Gives the writer back without flushing; nothing for a null handle.
void PutWriter(PooledWriter writer);

// A pooled pair of GetReader(stream) and GetWriter(stream). Never fails.
PooledReadWriter GetReadWriter(core::io::ReadWriter& stream);
// Gives back the pair's reader, its writer (not flushed) and the pair.
void PutReadWriter(PooledReadWriter pair);

// A pooled 4096-byte buffer holding only zeros. Never fails.
PooledBuffer GetBuffer();
// Fills the buffer with zeros and gives it back.
void PutBuffer(PooledBuffer buffer);

// Copies `src` to its end into `dst` through a pooled buffer (given back
// afterwards); returns the bytes copied. The end of `src` is success;
// errors of either side are thrown as they are.
int64_t Copy(core::io::Writer& dst, core::io::Reader& src);

// Copies exactly `n` bytes as Copy does and returns n. When `src` ends
// first, throws core::ErrEOF() (the bytes before it have been written);
// other errors are thrown as they are. n <= 0 copies nothing.
int64_t CopyN(core::io::Writer& dst, core::io::Reader& src, int64_t n);

}  // namespace bufpool
