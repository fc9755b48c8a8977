// Resumable brotli decoder.
//
// Decodes brotli streams and can stop at the end of a meta-block, describe
// its whole state there as a Checkpoint (offsets, bit position, the ring of
// distances and the window), and continue later from that checkpoint over a
// fresh input that delivers the compressed stream from InputOffset on.
//
//   auto r = brotli::NewSaverReader(input);
//   r->WantSave();
//   auto res = r->Read(buf);   // ... until res.status == kReadyToSave
//   std::shared_ptr<brotli::Checkpoint> c = r->Save();
//   // later, over an input whose first byte is the one at c->InputOffset:
//   auto again = std::move(*c).Resume(in2);
//
// Input: a core::io::BufferedInput is read through its lent buffer (no call
// per byte) and, between two calls of Read, has been consumed exactly up to
// InputOffset() (bits of an earlier lent view that the bit buffer still
// holds are kept in the checkpoint's BitReaderBufBits); any other Reader
// gets a 4096-byte BufferedReader in front of it.
//
// The static dictionary and the word transforms come from libbrotlicommon
// at run time; RegisterTypes (or the first decoder) checks them.
//
// Thread safety: a reader is used by one thread at a time; distinct readers
// may run in parallel threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/record/record.h"

namespace vartl::brotli {

class SaverReader;

// The decoder's state at a meta-block boundary. Stored inside extraction
// checkpoints: field names, types and order are a stored format.
struct Checkpoint {
  int64_t InputOffset = 0;        // compressed bytes taken; the resumed input starts here
  int64_t OutputOffset = 0;       // decoded bytes delivered up to the safe point
  uint64_t BitReaderBufBits = 0;  // lowest BitReaderNumBits bits: unread bits, next bit lowest
  uint64_t BitReaderNumBits = 0;  // valid bits in BitReaderBufBits (at most 64)
  std::vector<int64_t> Dists;     // ring of the last four distances, most recent first
  int64_t DictSize = 0;           // window size: 2^wbits - 16
  std::vector<uint8_t> DictHist;  // the window buffer at its current length
  int64_t DictWrPos = 0;          // where the next decoded byte goes
  int64_t DictRdPos = 0;          // [DictRdPos, DictWrPos): decoded, not yet delivered
  bool DictFull = false;          // the buffer reached DictSize and wrapped

  // A reader that continues the stream over `input`, which must deliver the
  // compressed byte at InputOffset first; it first delivers the window's
  // undelivered bytes. The input is borrowed and must outlive the reader.
  // Every field is checked first: a checkpoint that breaks the window's
  // invariants (a DictSize that is no window size, a buffer longer than it,
  // positions outside the buffer, more than 64 buffered bits, a distance
  // outside 1..DictSize, negative offsets) throws core::Error
  // "brotli: invalid checkpoint: <what>". The const form copies DictHist;
  // the rvalue form releases it from the checkpoint.
  std::unique_ptr<SaverReader> Resume(core::io::Reader& input) const&;
  std::unique_ptr<SaverReader> Resume(core::io::Reader& input) &&;
};
VESTORIA_RECORD_DECL(Checkpoint);

// The resumable reader. Not thread-safe; one thread at a time.
class SaverReader {
 public:
  virtual ~SaverReader() = default;

  // Once the stream has ended (or Close was called after its end), drops
  // what is left and marks the reader closed: later Reads throw
  // core::io::ErrClosedPipe(). In the middle of a stream it does nothing
  // (the reader stays usable). After a failure it throws that failure.
  // The input is never closed.
  virtual void Close() = 0;

  // Up to buf.size() decoded bytes: {n, kOk}. After the last meta-block
  // {0, kEnd}. At a meta-block boundary that is not the last, once a save
  // was asked and every byte up to it delivered: {0, kReadyToSave}, again
  // on every call until Save. An empty buf gives {0, kOk}. Failures throw
  // core::Error: ErrCorrupted(), ErrInvalid(), core::ErrUnexpectedEOF() for
  // a truncated stream, or the input's own error. Failures are sticky;
  // bytes decoded before a failure are delivered before it is thrown.
  virtual core::io::ReadResult Read(core::io::ByteSpan buf) = 0;

  // The checkpoint of the boundary the reader stands at; clears the save
  // request. Away from a boundary (or with bytes still to deliver) throws
  // NotOnBoundaryError() and changes nothing.
  virtual std::shared_ptr<Checkpoint> Save() = 0;

  // Asks the reader to stop at the next meta-block boundary.
  virtual void WantSave() = 0;

  // Compressed bytes taken so far, counted from the stream's start.
  virtual int64_t InputOffset() const = 0;
};

// A reader that can also be pointed at a new stream, reusing its memory.
class Reader : public SaverReader {
 public:
  // Decodes a new stream from `input` (borrowed; must outlive the reader).
  // Every state returns to its initial value. Never fails.
  virtual void Reset(core::io::Reader& input) = 0;
};

// A reader over a stream that starts at the input's next byte. The input is
// borrowed and must outlive the reader; the decoder consumes only the bytes
// it has used. The stream header is read by the first Read. Throws only
// when the run-time dictionary check fails (see RegisterTypes).
std::unique_ptr<Reader> NewReader(core::io::Reader& input);
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input);

// "brotli: corrupted input" and "brotli: invalid argument" (a symbol read
// through a prefix code that holds no code).
const core::Error& ErrCorrupted();
const core::Error& ErrInvalid();
// "ready to save": the error-value form of ReadStatus::kReadyToSave.
const core::Error& ReadyToSaveError();
// "asked to save, but not on boundary", thrown by Save away from a boundary.
const core::Error& NotOnBoundaryError();

// Registers Checkpoint as the variant "brotli.Checkpoint" and checks that
// libbrotlicommon's dictionary is 122,784 bytes with 121 transforms
// (throws core::Error "brotli: unexpected static dictionary ..." when not).
// Idempotent; called from main at start-up (tests call it themselves).
void RegisterTypes();

}  // namespace vartl::brotli
