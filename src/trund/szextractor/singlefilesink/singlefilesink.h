// A sink for exactly one file entry whose bytes go into an in-memory,
// synchronous pipe: each write of the extractor waits until the reader of
// the sink (Read) has taken it, so nothing is buffered beyond the write in
// progress. Directories, links and preallocation are accepted and ignored.
//
// The stream ends only when the sink itself is closed (Close: end of
// stream; CloseWithError: the error for the reader), not when the entry's
// writer is closed: the extractor learns whether the entry came out whole
// only after it closed the writer, and a reader must never take a failed
// extraction for a complete stream.
//
// Thread safety: the writing side (the Sink operations and the writer) is
// used by one thread, the reading side (Read, CloseRead) by another.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/io/io.h"
#include "keplin/extractor.h"

namespace trund::szextractor::singlefilesink {

class Sink : public keplin::Sink {
 public:
  // Blocks until the writer offers bytes, then takes up to buf.size() of
  // them. Returns 0 once the sink was closed; throws the error given to
  // CloseWithError, or core::io::ErrClosedPipe() after CloseRead.
  virtual size_t Read(core::io::ByteSpan buf) = 0;
  // Ends the stream with `err` for the reader; only the first close counts.
  virtual void CloseWithError(const core::Error& err) = 0;
  // The reader gives up: the pending and every later write throw
  // core::io::ErrClosedPipe(), so the writing side never blocks for good.
  virtual void CloseRead() = 0;
};

// A sink over a fresh pipe. GetWriter hands out one writer (its Sync does
// nothing; its Close only marks it closed); a second call throws
// "singleFileSink: already returned a writer". Close ends the stream.
std::unique_ptr<Sink> New();

}  // namespace trund::szextractor::singlefilesink
