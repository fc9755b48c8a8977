// Raw deflate (RFC 1951) decoding that can stop at the end of any non-final
// block, keeping the resumable decoder contract of core/io/saver_reader.h.
// A checkpoint resumes over an input whose first byte is the one at its
// Roffset; between two Reads exactly the bytes used were consumed, so a
// gzip reader goes on over the same input after the deflate body.
//
// Failures: corrupt data "flate: corrupt input before offset %d" (payload
// CorruptInputError), a truncated stream core::ErrUnexpectedEOF(), the
// input's errors unchanged.
//
// Thread safety: as the contract says; the shared fixed-code tables are
// built once, safely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/io/saver_reader.h"
#include "core/record/record.h"

namespace zolder::flate {

// The sliding window of RFC 1951.
inline constexpr int64_t kWindowSize = 32768;

// Payload of "flate: corrupt input before offset %d": compressed bytes taken
// from the start of the stream when the fault was seen.
struct CorruptInputError {
  int64_t offset = 0;
};
// Payload of "flate: internal error: %s".
struct InternalError {
  std::string text;
};

// Save() away from a safe point: "asked to save, but not on boundary".
inline const core::Error& NotOnBoundaryError() { return core::io::ErrNotOnBoundary(); }

class SaverReader;

// The whole decoder state at a block boundary. A stored format: field names,
// types and order stay as they are (docs/formats/checkpoints.md).
struct Checkpoint {
  int64_t Woffset = 0;  // decoded bytes delivered before the safe point
  int64_t Roffset = 0;  // compressed bytes taken; the resume input starts here
  uint32_t B = 0;       // lowest Nb bits: the next bits of the stream
  uint64_t Nb = 0;      // valid bits in B (at most 32)
  std::vector<std::byte> DictDecoderHist;  // the whole 32768-byte window
  int64_t DictDecoderWrPos = 0;            // where the next decoded byte goes
  int64_t DictDecoderRdPos = 0;            // first decoded byte not delivered
  bool DictDecoderFull = false;            // the window has wrapped once

  // A decoder that continues from this checkpoint over `in`, whose next byte
  // must be the one at Roffset of the stream. The window is taken over, not
  // copied: this checkpoint serves one resume (DictDecoderHist is left
  // empty). Borrows `in`, which must outlive the reader.
  // Throws core::Error "flate: invalid checkpoint: ..." when a field is out
  // of range (window not 32768 bytes, positions outside it or read position
  // after write position, Nb above 32, negative offsets); nothing is taken
  // over then.
  std::unique_ptr<SaverReader> Resume(core::io::Reader& in);
};
VESTORIA_RECORD_DECL(Checkpoint);

// The resumable reader (core/io/saver_reader.h); its safe points are the
// ends of non-final blocks.
class SaverReader : public core::io::SaverReader<Checkpoint> {};

// A decoder starting at the first byte of a stream. Never fails. Borrows
// `in`, which must outlive the reader.
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& in);

// Implemented by every decoder NewReader makes: reuse without reallocating.
class Resetter {
 public:
  virtual ~Resetter() = default;
  // The decoder becomes a new one over `in`, keeping its window and tables.
  // When `dict` is not empty its last 32768 bytes become history that
  // back-references may reach; they are never delivered.
  virtual void Reset(core::io::Reader& in, core::io::ConstByteSpan dict = {}) = 0;
};

// A plain decoder (no saving) as a ReadCloser: Read returns 0 at the end of
// the stream and throws on failure; Close throws the recorded failure.
class ReadCloser : public core::io::ReadCloser, public Resetter {};

// Never fails. Borrows `in`, which must outlive the reader (or the next Reset).
std::unique_ptr<ReadCloser> NewReader(core::io::Reader& in);

// Registers Checkpoint as "flate.Checkpoint" in the record variant registry.
// Called from main at start-up (and by tests); calling it again is harmless.
void RegisterTypes();

}  // namespace zolder::flate
