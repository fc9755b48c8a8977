// Tar header blocks: the field layout of the V7, USTAR, GNU and STAR
// headers, format detection, checksums and the number and text encodings.
//
// Thread safety: pure functions and value types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessel::tar {

inline constexpr size_t kBlockSize = 512;

// Header formats. The values are bit flags; kPAX is used only when stamping
// a block (a PAX header block looks like USTAR).
enum class Format : int {
  kUnknown = 0,
  kV7 = 1,
  kGNU = 2,
  kSTAR = 4,
  kUSTAR = 8,
  kPAX = 16,
};

// "archive/tar: invalid tar header": every malformed header, number, PAX
// record or sparse map.
const core::Error& ErrHeader();
// "archive/tar: header field too long" (writing side).
const core::Error& ErrFieldTooLong();
// "archive/tar: write too long" (writing side; never produced by reading).
const core::Error& ErrWriteTooLong();
// "archive/tar: write after close" (writing side; never produced by reading).
const core::Error& ErrWriteAfterClose();

// A field of a header block: offset and length in bytes.
struct Field {
  size_t off;
  size_t len;
};

// The V7 fields, shared by every format.
inline constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kModTime{136, 12}, kChksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100};
// USTAR (and GNU, STAR) additions.
inline constexpr Field kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32}, kGname{297, 32},
    kDevmajor{329, 8}, kDevminor{337, 8}, kPrefixUSTAR{345, 155};
// GNU additions: times, the 4-entry sparse array (flag at 482), real size.
inline constexpr Field kAccessTimeGNU{345, 12}, kChangeTimeGNU{357, 12}, kSparseGNU{386, 97},
    kRealSizeGNU{483, 12};
// STAR additions.
inline constexpr Field kPrefixSTAR{345, 131}, kAccessTimeSTAR{476, 12},
    kChangeTimeSTAR{488, 12}, kTrailerSTAR{508, 4};
// The sparse array of an extension block: 21 entries, flag at byte 504.
inline constexpr Field kSparseExtension{0, 505};
// One sparse array entry: offset in its first 12 bytes, length in its last 12.
inline constexpr size_t kSparseNodeSize = 24;

// One 512-byte header block.
struct Block {
  std::array<char, kBlockSize> bytes{};

  std::string_view Get(Field f) const { return {bytes.data() + f.off, f.len}; }
  char* At(Field f) { return bytes.data() + f.off; }

  // The header format the block is in; kUnknown when its checksum field
  // does not parse or matches neither sum.
  Format GetFormat() const;
  // The block's sums with bytes taken as unsigned and as signed, the eight
  // checksum bytes counted as spaces.
  void ComputeChecksum(int64_t* unsigned_sum, int64_t* signed_sum) const;
  // Writes the magic and version of `format` (kV7: nothing), then the
  // checksum as six octal digits, NUL and space. REQUIRES: a known format.
  void SetFormat(Format format);
  bool IsZero() const;
};

// Field conversions while reading. A failure is recorded (the first one
// wins) and the conversion goes on, so a whole header is converted before
// the error is looked at.
class Parser {
 public:
  // The field up to its first NUL.
  static std::string ParseString(std::string_view field);
  // Octal, or base-256 when the first byte has its top bit set.
  int64_t ParseNumeric(std::string_view field);
  int64_t ParseOctal(std::string_view field);
  bool Failed() const { return failed_; }
  void Fail() { failed_ = true; }

 private:
  bool failed_ = false;
};

// Field conversions while writing; the first failure is recorded.
class Formatter {
 public:
  // Text with non-ASCII characters left out, NUL-terminated when shorter
  // than the field; longer text records ErrFieldTooLong (and is cut).
  void FormatString(char* field, size_t len, std::string_view text);
  // Octal digits zero-padded to all but the last byte, then NUL.
  void FormatOctal(char* field, size_t len, int64_t value);
  // ErrFieldTooLong() once a text did not fit; nullptr before.
  const core::Error* Err() const { return failed_ ? &ErrFieldTooLong() : nullptr; }

 private:
  bool failed_ = false;
};

}  // namespace tessel::tar
