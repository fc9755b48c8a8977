// Reading zip archives (PKWARE APPNOTE, with Zip64) from a random-access
// input of known size.
//
// Beyond a textbook reader: an archive with other data in front of it, or
// that lost bytes at its front, is found by comparing where the central
// directory really is with where the end record says, and every entry
// offset is shifted by the difference; names not written in UTF-8 are
// re-decoded (Shift_JIS or code page 437, guessed from a sample of them);
// decompressors are looked up per reader, then in a process-wide registry
// (0 store and 8 deflate built in, others added at start-up).
//
// Thread safety: a Reader is built whole by NewReader and may then be shared
// by threads opening different entries, when the input allows concurrent
// ReadAt. RegisterDecompressor of a Reader belongs before the sharing. The
// process-wide registry is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"
#include "tessel/zip/header.h"

namespace tessel::zip {

// "zip: not a valid zip file"
const core::Error& ErrFormat();
// "zip: unsupported compression algorithm"
const core::Error& ErrAlgorithm();
// "zip: checksum error"
const core::Error& ErrChecksum();
// "zip: entry is larger than its header says"
const core::Error& ErrTooLarge();
// "zip: invalid zip file with overlapped components (possible zip bomb)":
// records that share bytes, so that a small archive can declare (and
// write) far more than it holds.
const core::Error& ErrOverlap();

// The most bytes an entry of `method` can hold in `compressed` bytes: the
// count itself when stored, deflate's limit for deflate, and for other
// methods the same bound (a preallocation hint, never a limit on output).
int64_t MaxUncompressedSize(uint16_t method, int64_t compressed);

struct File;
class Reader;

// Makes the read-closer of an entry's uncompressed bytes from its compressed
// bytes (`compressed`, owned by the result, starting at the first data byte
// and limited to CompressedSize64) and the entry (valid while the result is).
// The result returns 0 at the end of the data and throws on corruption.
using Decompressor = std::function<std::unique_ptr<core::io::ReadCloser>(
    std::unique_ptr<core::io::Reader> compressed, const File& f)>;

// One entry; its header fields are the central directory's.
struct File : FileHeader {
  Reader* zip = nullptr;                 // the owning reader
  core::io::ReaderAt* zipr = nullptr;    // the archive input
  int64_t zipsize = 0;                   // size of the input
  int64_t headerOffset = 0;              // local header, corrected for prepended data

  // The entry's uncompressed bytes as a new, independent read-closer the
  // caller closes. Throws ErrOverlap() when the local header and data run
  // past the next record of the archive (another local header or the
  // central directory), ErrFormat (no local header at headerOffset),
  // ErrAlgorithm (no decompressor) or the input's read error. Reading it:
  // at the end, a byte count other than UncompressedSize64 throws
  // core::ErrUnexpectedEOF() wrapped with the entry's name (asked again,
  // the same answer), and more bytes
  // than that throw ErrTooLarge() (naming the entry) before any of them is
  // returned; a CRC-32 that
  // differs from CRC32 (or from the data descriptor's) throws ErrChecksum();
  // decoder errors pass through; every error but the size mismatch then
  // stays. The reader and its input must outlive the result.
  std::unique_ptr<core::io::ReadCloser> Open() const;

  // Offset in the input of the first compressed byte: headerOffset plus
  // the local header's length. Throws ErrFormat without a local header
  // signature there, ErrOverlap() as Open does, or the input's read error.
  int64_t DataOffset() const;

  // The same as DataOffset, relative to headerOffset.
  int64_t findBodyOffset() const;

  // Flag bit 3: sizes and CRC follow the data.
  bool hasDataDescriptor() const { return (Flags & 0x8) != 0; }
};

// Two records of an archive whose bytes overlap: Second starts at Offset,
// inside First. A null Second is the central directory. For a record of an
// entry, its bytes are at least the fixed local header and the compressed
// data (the local name and extra field are known only once read).
struct Overlap {
  const File* First = nullptr;
  const File* Second = nullptr;
  int64_t Offset = 0;
};

struct ReaderOptions {
  // Opens an archive whose records overlap instead of refusing it; its
  // Overlaps() list them. For audits, which report them.
  bool AllowOverlaps = false;
};

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The entries, in central-directory order. Callers may change their fields.
  std::vector<std::unique_ptr<tessel::zip::File>> File;
  // The archive comment.
  std::string Comment;

  // This reader's decompressor for `method`, taking precedence over the
  // process-wide registry. Not synchronised: call before sharing the reader.
  void RegisterDecompressor(uint16_t method, Decompressor d);

  // This reader's override, else the registry's; empty when neither has one.
  Decompressor decompressor(uint16_t method) const;

  // The overlaps found when the archive was opened (empty unless
  // AllowOverlaps let such an archive open), in offset order; every record
  // that starts inside another is named once.
  const std::vector<Overlap>& Overlaps() const { return overlaps_; }

  // Where the next record after offset `at` starts (another entry's local
  // header or the central directory) and whose it is (null: the central
  // directory); INT64_MAX and null when none follows.
  std::pair<int64_t, const tessel::zip::File*> nextRecord(int64_t at) const;

 private:
  friend std::unique_ptr<Reader> NewReader(core::io::ReaderAt& r, int64_t size, const ReaderOptions& opts);
  Reader() = default;
  void init(core::io::ReaderAt& r, int64_t size, const ReaderOptions& opts);
  // Sorts the records by offset and finds those that overlap.
  void mapRecords(int64_t directory_offset, int64_t directory_len);

  core::io::ReaderAt* r_ = nullptr;
  std::map<uint16_t, Decompressor> decompressors_;
  // Start offsets of the records, ascending, with their owners (null: the
  // central directory).
  std::vector<std::pair<int64_t, const tessel::zip::File*>> starts_;
  std::vector<Overlap> overlaps_;
};

// Reads the end records and the whole central directory of the archive in
// r[0, size), corrects offsets and normalises names. Borrows r, which must
// outlive the reader and everything opened from it. Throws ErrFormat,
// "zip: invalid comment length", "archive/zip: TOC declares impossible %d
// files in %d byte zip", core::ErrUnexpectedEOF() or the input's errors;
// no reader is made then. An archive whose records overlap (Overlap) is
// refused with ErrOverlap() naming the first two, unless opts allow it.
std::unique_ptr<Reader> NewReader(core::io::ReaderAt& r, int64_t size, const ReaderOptions& opts = {});

// Adds d for `method` to the process-wide registry; a method taken already
// throws core::Panic "decompressor already registered". For start-up.
void RegisterDecompressor(uint16_t method, Decompressor d);

struct Utf8Test {
  bool valid = false;
  bool require = false;
};
// Whether text is valid UTF-8 and whether it needs the UTF-8 flag (any
// character below 0x20, above 0x7D or a backslash). Never fails.
Utf8Test detectUTF8(std::string_view text);

}  // namespace tessel::zip
