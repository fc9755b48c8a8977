// Resumable bzip2 decoder.
//
// Decodes bzip2 streams (concatenated streams decode as one output) and can
// stop between two blocks, describe its whole state there as a Checkpoint,
// and continue later from that checkpoint over a fresh input positioned at
// the checkpoint's Roffset. No decoded data is saved: the safe point lies
// between blocks, so a checkpoint is six numbers.
//
//   auto r = bzip2::NewSaverReader(input);
//   r->WantSave();
//   for (;;) {
//     auto res = r->Read(buf);
//     if (res.status == core::io::ReadStatus::kReadyToSave) {
//       std::shared_ptr<bzip2::Checkpoint> c = r->Save();  // store it
//       continue;
//     }
//     ... use res.n bytes; stop on kEnd ...
//   }
//   // later, over an input whose first byte is the one at c->Roffset:
//   auto again = c->Resume(in2);
//
// Input: a core::io::BufferedInput is read through its lent buffer (no call
// per byte) and, between two calls of Read, has been consumed exactly up to
// InputOffset() (bytes of an earlier lent view that the bit buffer still
// holds stay in the checkpoint's BitReaderN); any other Reader gets a
// 4096-byte BufferedReader in front of it.
//
// Thread safety: a SaverReader is used by one thread at a time. Distinct
// readers may run in parallel threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/record/record.h"

namespace zolder::bzip2 {

class SaverReader;

// The decoder's state at a safe point (between two blocks). Stored inside
// extraction checkpoints: field names, types and order are a stored format.
struct Checkpoint {
  int64_t Woffset = 0;     // decoded bytes delivered up to the safe point
  int64_t Roffset = 0;     // compressed bytes taken; the resumed input starts here
  int64_t BlockSize = 0;   // 100000 times the level digit of the current stream
  uint32_t FileCRC = 0;    // combined CRC of the current stream's blocks so far
  uint64_t BitReaderN = 0; // bit buffer: its lowest BitReaderB bits are next, MSB first
  uint64_t BitReaderB = 0; // valid bits in BitReaderN (at most 64)

  // A reader that continues the stream from this checkpoint over `input`,
  // which must deliver the compressed byte at Roffset first. The input is
  // borrowed: it must outlive the reader. Every field is checked first; a
  // checkpoint that Save cannot have made (negative offsets, a block size
  // that is not 100000 to 900000 in steps of 100000, more than 64 buffered
  // bits or bits set above them) throws core::Error
  // "bzip2: invalid checkpoint: <what>". An input not positioned at Roffset
  // shows up later as a structural error or a checksum mismatch.
  std::unique_ptr<SaverReader> Resume(core::io::Reader& input) const;

  bool operator==(const Checkpoint&) const = default;
};
VESTORIA_RECORD_DECL(Checkpoint);

// The resumable reader. Not thread-safe; one thread at a time.
class SaverReader {
 public:
  virtual ~SaverReader() = default;

  // Does nothing and never fails; the input is not closed.
  virtual void Close() = 0;

  // Up to buf.size() decoded bytes, never more than what is left of the
  // current block: {n, kOk}. At the end of the last stream {0, kEnd}. At a
  // safe point after WantSave {0, kReadyToSave} (the save request is then
  // cleared; the next Read continues). An empty buf gives {0, kOk}.
  // Failures throw core::Error: corrupt data "bzip2 data invalid: <text>"
  // (payload StructuralError), a truncated stream core::ErrUnexpectedEOF(),
  // or the input's own error. Every failure is sticky: later calls throw it
  // again.
  virtual core::io::ReadResult Read(core::io::ByteSpan buf) = 0;

  // A new checkpoint of the safe point this reader stands at (right after
  // Read answered kReadyToSave, before the next Read). Elsewhere throws
  // NotOnBoundaryError(). Changes nothing.
  virtual std::shared_ptr<Checkpoint> Save() = 0;

  // Asks the reader to stop at the next safe point.
  virtual void WantSave() = 0;

  // Compressed bytes taken so far, counted from the stream's start.
  virtual int64_t InputOffset() const = 0;
};

// A reader for a stream that starts at the input's next byte. The input is
// borrowed and must outlive the reader; the decoder consumes only the bytes
// it has used (unused whole bytes are left in the input when Read returns).
// The stream header is read by the first Read. Never fails.
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input);

// Payload of corruption errors; the message is "bzip2 data invalid: " + text.
struct StructuralError {
  std::string text;
};

// "ready to save": the error-value form of ReadStatus::kReadyToSave, for
// layers that must pass the answer on as an error. Compared with core::Is.
const core::Error& ReadyToSaveError();
// "asked to save, but not on boundary", thrown by Save away from a safe point.
const core::Error& NotOnBoundaryError();

// Registers Checkpoint as the variant "bzip2.Checkpoint". Idempotent;
// called from main at start-up (tests call it themselves).
void RegisterTypes();

}  // namespace zolder::bzip2
