// Raw deflate (RFC 1951) decoding that can stop at the end of any non-final
// block, describe its whole state there as a Checkpoint, and continue later
// from that record over an input positioned at the recorded offset.
//
//   auto sr = flate::NewSaverReader(in);
//   sr->WantSave();
//   while (true) {
//     auto r = sr->Read(buf);            // kOk, kEnd or kReadyToSave
//     if (r.status == core::io::ReadStatus::kReadyToSave) {
//       std::shared_ptr<flate::Checkpoint> c = sr->Save();
//       ...                              // store it (JSON or binary record)
//     }
//   }
//   // later, over an input whose first byte is the one at c->Roffset:
//   auto again = c->Resume(in2);
//
// Input: a core::io::BufferedInput is used directly (its lent buffer is
// read without a call per byte); any other Reader gets a 4096-byte
// BufferedReader in front of it. Between two calls of Read the decoder has
// consumed from a BufferedInput exactly the bytes it used, so a gzip reader
// can go on reading the same input after the deflate body, and `Roffset`
// equals the input's position.
//
// Failures are core::Error values, thrown and then answered again by every
// later Read ("sticky"): corrupt data "flate: corrupt input before offset
// %d" (payload CorruptInputError), a truncated stream "unexpected EOF"
// (core::ErrUnexpectedEOF()), errors of the input unchanged. Bytes decoded
// before a failure are delivered before it is thrown.
//
// Thread safety: a decoder, its SaverReader and a Checkpoint are used by one
// thread at a time. The shared fixed-code tables are built once, safely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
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
const core::Error& NotOnBoundaryError();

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

// The resumable reader shape. One thread at a time.
class SaverReader {
 public:
  virtual ~SaverReader() = default;

  // Ends the use of the reader; throws the recorded failure, if any (not
  // for a clean end of stream). Does not close the input.
  virtual void Close() = 0;

  // Delivers decoded bytes into buf. kEnd comes with the last bytes of the
  // final block (n may be > 0) and then with n == 0 forever. At a block
  // boundary with a save asked, delivers nothing and answers kReadyToSave,
  // again and again until Save(). Throws on corrupt or truncated input.
  virtual core::io::ReadResult Read(core::io::ByteSpan buf) = 0;

  // The state at the current safe point as a new Checkpoint (the window is
  // copied). Clears the save request. Away from a safe point throws
  // NotOnBoundaryError() (the request is cleared too).
  virtual std::shared_ptr<Checkpoint> Save() = 0;

  // Asks the reader to stop at the end of the current block. A request made
  // during the final block is never served.
  virtual void WantSave() = 0;

  // Compressed bytes taken so far, counted from the stream's start.
  virtual int64_t InputOffset() const = 0;
};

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
