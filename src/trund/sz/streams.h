// Input and output streams of the 7-Zip binding (see sz.h).
//
// Each stream is registered under a process-unique id that the library
// passes back to its read, seek and write callbacks. Thread safety: one
// stream is driven by one library call at a time; creating and freeing
// streams is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

struct drevko_in_stream;
struct drevko_out_stream;

namespace trund::sz {

class ReaderAtCloser : public virtual core::io::ReaderAt, public virtual core::io::Closer {};

struct ReadOp {
  int64_t Offset = 0;
  int64_t Size = 0;
  bool operator==(const ReadOp&) const = default;
};

struct ReadStats {
  std::vector<ReadOp> Reads;
  void RecordRead(int64_t offset, int64_t size) { Reads.push_back({offset, size}); }
};

// An input stream over the caller's reader, which it never closes; the
// reader must outlive the stream. Reads are bounded by `size`.
class InStream {
 public:
  ~InStream();
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  // Changes the format hint (extension without dot) for the next OpenArchive.
  void SetExt(std::string_view ext);
  // Moves the read position (whence 0, 1, 2; any other leaves it) and
  // returns it; never fails and leaves Error unchanged.
  int64_t Seek(int64_t offset, int whence);
  // The error of the most recent read callback; nullopt after a good one.
  std::optional<core::Error> Error() const { return err_; }
  // Unregisters and releases the library's stream; a second call does nothing.
  void Free();
  int64_t id() const { return id_; }
  drevko_in_stream* handle() const { return strm_; }

  ReadStats* Stats = nullptr;  // when set, every read is recorded
  int64_t ChunkSize = 0;       // when positive, the bound of one read

 private:
  friend std::unique_ptr<InStream> NewInStream(ReaderAtCloser* reader, std::string_view ext, int64_t size);
  friend struct Callbacks;
  InStream() = default;
  ReaderAtCloser* reader_ = nullptr;
  int64_t size_ = 0;
  int64_t id_ = 0;
  int64_t offset_ = 0;
  drevko_in_stream* strm_ = nullptr;
  std::optional<core::Error> err_;
  std::vector<std::unique_ptr<char[]>> exts_;  // the library may keep pointers to old hints
};

// Throws "could not create new InStream" when the library has none to give.
std::unique_ptr<InStream> NewInStream(ReaderAtCloser* reader, std::string_view ext, int64_t size);

// An output stream into the caller's writer; Close closes the writer once.
class OutStream {
 public:
  ~OutStream();
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  // Unregisters and closes the writer, returning its close error; later
  // calls return nullopt without touching the writer.
  std::optional<core::Error> Close();
  // Releases the library's stream (once).
  void Free();
  // The error of the most recent write callback; nullopt after a good one.
  std::optional<core::Error> Error() const { return err_; }
  int64_t id() const { return id_; }
  drevko_out_stream* handle() const { return strm_; }

  int64_t ChunkSize = 0;  // when positive, the bound of one write

 private:
  friend std::unique_ptr<OutStream> NewOutStream(std::shared_ptr<core::io::WriteCloser> writer);
  friend struct Callbacks;
  OutStream() = default;
  std::shared_ptr<core::io::WriteCloser> writer_;
  int64_t id_ = 0;
  drevko_out_stream* strm_ = nullptr;
  std::optional<core::Error> err_;
};

// Throws "could not create new OutStream".
std::unique_ptr<OutStream> NewOutStream(std::shared_ptr<core::io::WriteCloser> writer);

}  // namespace trund::sz
