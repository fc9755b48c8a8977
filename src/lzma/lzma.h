// Decoder of LZMA streams in the stand-alone layout: a 13-byte header
// (properties byte, 32-bit dictionary size, signed 64-bit uncompressed size,
// negative meaning "until the end marker"), then the range-coded data.
//
// The decoder pulls its input and decodes straight into its window as the
// caller reads, so it has no task of its own: abandoning the reader stops
// the work at once and nothing waits on it. It does not save or resume.
//
// Memory: the window is the dictionary size but never more than the declared
// uncompressed size (a match cannot reach further back than what was
// decoded), at least 4096 bytes, and it grows with the output instead of
// being allocated whole; dictionaries above kMaxDictSize are refused.
//
// Thread safety: a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/io/io.h"

namespace lzma {

// "error in lzma header": the properties byte is 225 or more.
const core::Error& ErrHeader();
// "error in lzma encoded data stream": a match reaches before the first byte
// or beyond the dictionary, or a distance decodes negative.
const core::Error& ErrStream();

// 1.5 GiB: the largest window the decoder will hold.
inline constexpr uint64_t kMaxDictSize = uint64_t(3) << 29;

// Length of the stand-alone header.
inline constexpr size_t kHeaderSize = 13;

// Starts decoding the stand-alone stream `input` (owned by the reader).
// Never fails itself; every error comes from Read:
//   - the input ends before the first header byte: Read returns 0 (empty);
//   - it ends inside the header or inside the 5 bytes that start the range
//     decoder: core::ErrUnexpectedEOF();
//   - properties byte >= 225: ErrHeader();
//   - a window above kMaxDictSize would be needed: "lzma: dictionary size
//     %d is above the limit of 1610612736 bytes";
//   - a bad distance: ErrStream();
//   - errors of the input pass through.
// The input ending inside the range-coded data ends the output cleanly
// (short); callers that know the size compare. Decoding stops exactly at the
// declared size, or at an end marker. Once an error was thrown, every later
// Read throws it again. Read after Close throws core::io::ErrClosedPipe().
// Close releases the window and the input; it never throws.
std::unique_ptr<core::io::ReadCloser> NewReader(std::unique_ptr<core::io::Reader> input);

}  // namespace lzma
