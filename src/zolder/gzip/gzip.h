// Gzip (RFC 1952) reading with save and resume, keeping the contract of
// core/io/saver_reader.h: the decoded bytes of every member, one after the
// other, over the resumable inflate decoder. The safe points are the ends
// of non-final deflate blocks inside a member; there is none in headers,
// trailers or between members, and a request pending when a member's body
// ends is dropped. A checkpoint resumes over an input whose first byte is
// the one at its Roffset of the member it was made in.
//
// Failures: ErrHeader() "gzip: invalid header", ErrChecksum() "gzip:
// invalid checksum" (after the member's bytes were delivered),
// core::ErrUnexpectedEOF() for a stream cut inside a header, body or
// trailer, the inflate decoder's errors, and the input's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/io.h"
#include "core/record/record.h"
#include "core/time.h"
#include "zolder/flate/flate.h"

namespace zolder::gzip {

const core::Error& ErrHeader();    // "gzip: invalid header"
const core::Error& ErrChecksum();  // "gzip: invalid checksum"

// The header of a member. Name and Comment are UTF-8 (ISO 8859-1 bytes
// converted); ModTime is the zero time when MTIME is 0.
struct Header {
  std::string Comment;
  std::optional<std::vector<std::byte>> Extra;  // absent without FEXTRA
  core::Time ModTime;
  std::string Name;
  uint8_t OS = 0;
};
VESTORIA_RECORD_DECL(Header);

class SaverReader;

// A stored format: field names, types and order stay as they are
// (docs/formats/checkpoints.md). Offsets count from the start of the member
// the checkpoint was made in.
struct Checkpoint {
  int64_t Roffset = 0;  // HeaderSize + FlateCheckpoint->Roffset
  std::shared_ptr<flate::Checkpoint> FlateCheckpoint;
  int64_t HeaderSize = 0;
  gzip::Header Header;  // the first member's
  uint32_t Digest = 0;  // CRC-32 of the member's bytes delivered so far
  uint32_t Size = 0;    // those bytes, modulo 2^32

  // A reader that continues from this checkpoint over `in`, whose next byte
  // must be the one at Roffset of the member. The inflate window is taken
  // over (one resume per checkpoint). Borrows `in`, which must outlive the
  // reader. Throws "gzip: invalid checkpoint: ..." or the inflate
  // checkpoint's own refusal when a field is out of range.
  std::unique_ptr<SaverReader> Resume(core::io::Reader& in);
};
VESTORIA_RECORD_DECL(Checkpoint);

// The resumable reader; one thread at a time. InputOffset counts from the
// start of the stream for a reader made by NewSaverReader; a resumed
// reader counts from the start of its checkpoint's member.
class SaverReader : public core::io::SaverReader<Checkpoint> {
 public:
  // The first member's header.
  virtual const gzip::Header& GetHeader() const = 0;
};

// Reads the first member's header over `in` (borrowed; it must outlive the
// reader). Throws core::ErrEOF() on an empty input, ErrHeader() or
// core::ErrUnexpectedEOF() on a bad or cut header.
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& in);

// CRC-32 (IEEE, as gzip and zip use it) of data, continuing from crc.
uint32_t UpdateCRC32(uint32_t crc, core::io::ConstByteSpan data);

// Registers Checkpoint as "gzip.Checkpoint" and Header as "gzip.Header".
// Called from main at start-up (also registers flate's); harmless twice.
void RegisterTypes();

}  // namespace zolder::gzip
