// Writing zip archives strictly one entry after another into a plain
// stream (no seeking): each local header carries zero CRC and sizes, the
// data goes through the compressor registered for the entry's method, and
// a data descriptor after it gives the real CRC-32 and sizes. Close writes
// the central directory and the end records, with Zip64 records when sizes,
// offsets or the entry count need them. Deflate (method 8) is the parallel
// deflate writer at level 5, taken from a pool.
//
// Thread safety: a Writer and the entry writers it hands out are used by one
// thread at a time. The process-wide compressor registry is safe from any
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/io.h"
#include "tessel/zip/header.h"

namespace tessel::zip {

// Makes the write-closer that compresses an entry's bytes into `w` (borrowed
// until the result is closed). Closing the result must pass every
// compressed byte on to `w`.
using Compressor = std::function<std::unique_ptr<core::io::WriteCloser>(core::io::Writer& w)>;

class Writer {
 public:
  // A writer over `out` (borrowed; it must outlive the writer), through a
  // 4096-byte buffer. Never fails.
  static std::unique_ptr<Writer> NewWriter(core::io::Writer& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Offsets count from n (an archive appended to other data). After any
  // byte was written throws core::Panic "zip: SetOffset called after data
  // was written".
  void SetOffset(int64_t n);
  // Passes the buffered bytes on to the output; its errors pass through.
  void Flush();
  // Throws "zip: Writer.Comment too long" above 65,535 bytes.
  void SetComment(std::string comment);

  // CreateHeader with a header of only `name` and method 8, owned by the
  // writer.
  core::io::Writer& Create(const std::string& name);
  // Ends the open entry, then starts one for `fh`, which the writer keeps
  // by reference (it must outlive the writer) and completes (CRC, sizes,
  // flags, versions; a time block appended to Extra) as the entry ends.
  // Returns the entry's writer, valid as long as this Writer; it takes
  // bytes until the next CreateHeader or Close, then throws "zip: write to
  // closed file". Throws the previous entry's end error, "archive/zip:
  // invalid duplicate FileHeader", ErrAlgorithm(), "zip: FileHeader.Name
  // too long", "zip: FileHeader.Extra too long", or output errors.
  core::io::Writer& CreateHeader(FileHeader& fh);

  // This writer's compressor for `method`, ahead of the registry.
  void RegisterCompressor(uint16_t method, Compressor c);

  // Ends the open entry and writes the central directory and end records,
  // then flushes. Does not close the output. A second Close throws "zip:
  // writer closed twice"; errors of the entry or the output pass through.
  void Close();

  // Called by Close with the directory's size and offset; for tests.
  std::function<void(uint64_t size, uint64_t offset)> testHookCloseSizeOffset;

 private:
  struct Rep;
  Writer();
  std::unique_ptr<Rep> rep_;
};

// Adds c for `method` to the process-wide registry; a method taken already
// throws core::Panic "compressor already registered". For start-up.
void RegisterCompressor(uint16_t method, Compressor c);

}  // namespace tessel::zip
