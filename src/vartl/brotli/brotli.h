// Resumable brotli decoder, keeping the contract of core/io/saver_reader.h.
// The safe points are meta-block ends; a checkpoint holds offsets, the bit
// position, the ring of distances and the window, and resumes over an input
// that delivers the compressed stream from its InputOffset on (bits of an
// earlier view still buffered stay in its BitReaderBufBits).
//
// Failures: ErrCorrupted(), ErrInvalid(), core::ErrUnexpectedEOF() for a
// truncated stream, the input's own errors. After Close, Read throws
// core::io::ErrClosedPipe().
//
// The static dictionary and the word transforms come from libbrotlicommon
// at run time; RegisterTypes (or the first decoder) checks them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/io/saver_reader.h"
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

// The resumable reader; one thread at a time.
class SaverReader : public core::io::SaverReader<Checkpoint> {};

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
// The contract's sentinels, under the names callers know.
inline const core::Error& ReadyToSaveError() { return core::io::ErrReadyToSave(); }
inline const core::Error& NotOnBoundaryError() { return core::io::ErrNotOnBoundary(); }

// Registers Checkpoint as the variant "brotli.Checkpoint" and checks that
// libbrotlicommon's dictionary is 122,784 bytes with 121 transforms
// (throws core::Error "brotli: unexpected static dictionary ..." when not).
// Idempotent; called from main at start-up (tests call it themselves).
void RegisterTypes();

}  // namespace vartl::brotli
