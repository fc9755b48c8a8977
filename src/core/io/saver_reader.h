// The contract of every resumable decoder (deflate, gzip, bzip2, brotli):
// a reader that can stop at a safe point of its stream, describe its whole
// state there as a Checkpoint record, and continue later from that record
// over a fresh input that starts at the checkpoint's read offset.
//
//   auto r = NewSaverReader(in);
//   r->WantSave();
//   for (;;) {
//     auto res = r->Read(buf);               // kOk, kEnd or kReadyToSave
//     if (res.status == ReadStatus::kReadyToSave) store(r->Save());
//     ...
//   }
//   auto again = checkpoint.Resume(in2);     // in2 starts at its read offset
//
// Read: up to buf.size() decoded bytes. kEnd may come with the last bytes
// and then comes with none, forever. At a safe point with a save asked, and
// every byte before it delivered, Read answers {0, kReadyToSave}, again on
// every call, until Save. An empty buf answers {0, kOk} (or kEnd).
//
// Save: the checkpoint of the safe point the reader stands at, as a new
// record; the request is served, so the next Read goes on, and a request
// made after it waits for the next safe point. Away from a safe point it
// throws ErrNotOnBoundary() and changes nothing.
//
// WantSave: asks for a stop at the next safe point; a request still
// pending when the stream ends is dropped.
//
// Errors: corrupt and truncated input (core::ErrUnexpectedEOF()) and the
// input's own failures are thrown by Read as core::Error values, after the
// bytes decoded before them were delivered, and thrown again by every later
// Read and by Close (they are sticky). A checkpoint whose fields Save
// cannot have made is refused by Resume before anything is taken over; one
// resumed over the wrong input shows as a corruption or checksum error
// where the format can tell, or as different bytes where it cannot.
//
// Close: ends the use of the reader and throws the recorded failure, if
// any; the input is never closed. No Read follows a Close.
//
// Input: a BufferedInput is read through its lent views (no call per byte)
// and, between two calls, has been consumed exactly up to InputOffset();
// any other Reader gets a small buffer in front of it.
//
// Thread safety: a reader and a checkpoint are used by one thread at a
// time; distinct readers may run in parallel.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/io/input.h"

namespace core::io {

// "asked to save, but not on boundary": Save away from a safe point.
const Error& ErrNotOnBoundary();
// "ready to save": the error-value form of ReadStatus::kReadyToSave, for
// layers that must pass the answer on as an error. Compared with core::Is.
const Error& ErrReadyToSave();

template <class CheckpointT>
class SaverReader {
 public:
  using Checkpoint = CheckpointT;
  virtual ~SaverReader() = default;

  virtual ReadResult Read(ByteSpan buf) = 0;
  virtual std::shared_ptr<CheckpointT> Save() = 0;
  virtual void WantSave() = 0;
  // Compressed bytes taken so far, counted from the stream's start (or the
  // start of what the format's checkpoint counts from).
  virtual int64_t InputOffset() const = 0;
  virtual void Close() = 0;
};

}  // namespace core::io
