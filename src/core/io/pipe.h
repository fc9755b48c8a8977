// Synchronous in-memory pipes: a write hands its bytes straight to the
// readers and returns only once they have taken all of them.
//
//   auto [reader, writer] = Pipe();
//   std::jthread producer([&w = writer] { w.Write(data); w.Close(); });
//   ReadAll(reader);
//
// A pipe may have several readers (MultiPipe, PipeWriter::NewReader): every
// reader sees the whole stream, and a write returns when every reader still
// open has taken the chunk; a reader that closes drops out.
//
// Thread safety: every operation of both ends may be called from any thread;
// concurrent writes are serialised (each one is handed over whole).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

namespace core::io {

// "io: read/write on closed pipe"
const Error& ErrClosedPipe();

namespace detail {
struct PipeState;
}  // namespace detail

struct PipeEnds;
struct MultiPipeEnds;

class PipeReader final : public ReadCloser {
 public:
  PipeReader(PipeReader&& other) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept;
  // Closes this reader (see Close).
  ~PipeReader() override;

  // Blocks until a write offers bytes this reader has not taken yet, then
  // takes up to buf.size() of them. Returns 0 once the writer closed with
  // Close; throws the writer's error after CloseWithError, and
  // ErrClosedPipe() once this reader itself is closed.
  size_t Read(ByteSpan buf) override;
  // Drops this reader out of the stream. With no other reader left, the
  // pending and every later write throw ErrClosedPipe(). Closing twice is
  // harmless.
  void Close() override;
  // Like Close, and the pending and every later write throw `err`, whatever
  // other readers remain. The first error given by any reader is kept.
  void CloseWithError(const Error& err);

 private:
  friend class PipeWriter;
  friend PipeEnds Pipe();
  friend MultiPipeEnds MultiPipe(size_t readers);
  PipeReader(std::shared_ptr<detail::PipeState> state, size_t slot);
  std::shared_ptr<detail::PipeState> state_;
  size_t slot_ = 0;
};

class PipeWriter final : public WriteCloser {
 public:
  PipeWriter(PipeWriter&& other) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  // A writer destroyed without Close closes with ErrClosedPipe(), so that
  // readers never take a cut stream for a complete one.
  ~PipeWriter() override;

  // Blocks until every open reader has taken all of data (a reader that
  // closes meanwhile drops out). Throws ErrClosedPipe() when this writer was
  // closed (also from another thread during the write) or when no reader
  // took the whole chunk because all of them closed; throws a reader's
  // CloseWithError error. An empty write hands nothing over.
  void Write(ConstByteSpan data) override;
  // Ends the stream: readers take what is offered, then read 0. Closing
  // again changes nothing.
  void Close() override;
  // Ends the stream with an error that every reader's Read then throws.
  // Only the first close of the writer counts.
  void CloseWithError(const Error& err);

  // Adds a reader that sees the stream from the next write on.
  PipeReader NewReader();

 private:
  friend PipeEnds Pipe();
  friend MultiPipeEnds MultiPipe(size_t readers);
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state);
  std::shared_ptr<detail::PipeState> state_;
};

struct PipeEnds {
  PipeReader reader;
  PipeWriter writer;
};

struct MultiPipeEnds {
  PipeWriter writer;
  std::vector<PipeReader> readers;
};

// A pipe with one reader (Go's io.Pipe semantics).
PipeEnds Pipe();

// A pipe with `readers` readers, all of which see the whole stream.
MultiPipeEnds MultiPipe(size_t readers);

}  // namespace core::io
