// Resumable bzip2 decoder, keeping the contract of core/io/saver_reader.h.
// Concatenated streams decode as one output. The safe points lie between
// blocks (and after each stream header), so a checkpoint holds no decoded
// data: six numbers. A checkpoint resumes over an input whose first byte is
// the one at its Roffset; bits of an earlier view that the bit buffer still
// holds stay in its BitReaderN.
//
// Failures: corrupt data "bzip2 data invalid: <text>" (payload
// StructuralError), a truncated stream core::ErrUnexpectedEOF(), the
// input's own errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/io/saver_reader.h"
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

// The resumable reader; one thread at a time.
class SaverReader : public core::io::SaverReader<Checkpoint> {};

// A reader for a stream that starts at the input's next byte. The input is
// borrowed and must outlive the reader; the decoder consumes only the bytes
// it has used (unused whole bytes are left in the input when Read returns).
// The stream header is read by the first Read. Never fails.
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input);

// Payload of corruption errors; the message is "bzip2 data invalid: " + text.
struct StructuralError {
  std::string text;
};

// The contract's sentinels, under the names callers know.
inline const core::Error& ReadyToSaveError() { return core::io::ErrReadyToSave(); }
inline const core::Error& NotOnBoundaryError() { return core::io::ErrNotOnBoundary(); }

// Registers Checkpoint as the variant "bzip2.Checkpoint". Idempotent;
// called from main at start-up (tests call it themselves).
void RegisterTypes();

}  // namespace zolder::bzip2
