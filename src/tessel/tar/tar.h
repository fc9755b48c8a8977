// Tar archives read entry by entry (V7, USTAR, PAX, GNU with long names and
// old sparse files, STAR, GNU sparse 0.0/0.1/1.0), with save and resume.
//
//   auto sr = tar::NewSaverReader(input);
//   while (std::optional<tar::Header> h = sr->Next()) {
//     ... sr->Read(buf) until it returns 0 ...
//     tar::Checkpoint c = sr->Save();   // any time between two calls
//   }
//   // later, over an input whose first byte is the archive's at c.Roffset:
//   auto again = c.Resume(input2);      // Read continues inside the entry
//
// Errors are core::Error values and sticky: once Next or Read has thrown,
// every later call throws the same error. The end of the archive is a
// return value (Next gives nullopt, also for good afterwards); the end of an
// entry's data is a Read of 0. Malformed input gives ErrHeader() ("archive/
// tar: invalid tar header"), data ending early core::ErrUnexpectedEOF().
//
// Thread safety: a reader is used by one thread at a time. Save only copies
// counters, so it may run inside a read of the input made on behalf of Read
// (it then describes the state before that input read).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io/file.h"
#include "core/io/io.h"
#include "core/record/record.h"
#include "core/time.h"
#include "tessel/tar/format.h"

namespace tessel::tar {

// Type bytes the reader treats specially.
inline constexpr uint8_t kTypeReg = '0', kTypeRegA = '\0', kTypeLink = '1', kTypeSymlink = '2',
                         kTypeChar = '3', kTypeBlock = '4', kTypeDir = '5', kTypeFifo = '6',
                         kTypeCont = '7', kTypeXHeader = 'x', kTypeXGlobalHeader = 'g',
                         kTypeGNULongName = 'L', kTypeGNULongLink = 'K', kTypeGNUSparse = 'S';

// Meta entries (PAX headers, GNU long names) and old sparse extension
// blocks are held in memory; above this many bytes per entry the archive is
// refused rather than read without bound.
inline constexpr int64_t kMaxMetaBytes = 1 << 20;

// One entry as the reader hands it out.
struct Header {
  std::string Name;      // with the USTAR/STAR prefix, or as PAX/GNU records replace it
  int64_t Mode = 0;      // as stored
  int64_t Uid = 0;
  int64_t Gid = 0;
  int64_t Size = 0;      // logical (expanded) size for a sparse file
  core::Time ModTime;    // local zone
  uint8_t Typeflag = 0;
  std::string Linkname;
  std::string Uname;
  std::string Gname;
  int64_t Devmajor = 0;  // types '3' and '4' only
  int64_t Devminor = 0;
  core::Time AccessTime;  // GNU, STAR and PAX only; zero when unset
  core::Time ChangeTime;
  std::optional<std::map<std::string, std::string>> Xattrs;  // "SCHILY.xattr." records

  // A file-information view: size, time, directory flag, the last element
  // of the (cleaned) name, and the mode built from Mode and Typeflag.
  core::io::FileInfo FileInfo() const;
};

// The file mode of a header (permission, setuid/setgid/sticky and type bits
// from Mode, plus the type of Typeflag).
core::io::FileMode HeaderFileMode(const Header& h);

// Which data reader a checkpoint describes.
using CurrType = int64_t;
inline constexpr CurrType kCurrNone = 0, kCurrRegular = 1, kCurrSparse = 2;

// A data fragment of a sparse file: logical offset and length.
struct CheckpointSparseEntry {
  int64_t Offset = 0;
  int64_t NumBytes = 0;
  bool operator==(const CheckpointSparseEntry&) const = default;
};
VESTORIA_RECORD_DECL(CheckpointSparseEntry);

class SaverReader;

// The resumable state: seven numbers and what is left of a sparse map. A
// stored format (inside extraction checkpoints): names, types and order stay.
struct Checkpoint {
  int64_t Roffset = 0;      // input bytes taken; the resume input starts here
  int64_t Pad = 0;          // padding after the entry's data not yet skipped (0..511)
  tar::CurrType CurrType = 0;  // 0 none, 1 regular, 2 sparse
  int64_t RegNb = 0;        // stored data bytes of the entry not yet read
  std::vector<CheckpointSparseEntry> SparseSp = {};  // fragments not yet completely read
  int64_t SparsePos = 0;    // logical bytes delivered
  int64_t SparseTotal = 0;  // logical size

  // A reader that continues from here over `input`, whose next byte must be
  // the archive's byte at Roffset. May be called any number of times; each
  // reader is independent. Borrows `input`, which must outlive the reader.
  // Throws core::Error "tar: invalid checkpoint: ..." when a field is out of
  // range (negative counts, padding outside 0..511, an unknown CurrType, a
  // sparse map that is out of order or passes SparseTotal).
  std::unique_ptr<SaverReader> Resume(core::io::Reader& input) const;

  bool operator==(const Checkpoint&) const = default;
};
VESTORIA_RECORD_DECL(Checkpoint);

// Reads an archive from the input's present position; nothing is read
// before the first Next. Skipped data is seeked over when the input is also
// a core::io::Seeker. Borrows the input, which must outlive the reader.
class Reader {
 public:
  explicit Reader(core::io::Reader& input);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips what is left of the current entry and gives the next header, with
  // meta entries folded into it; nullopt at the end of the archive.
  std::optional<Header> Next();
  // Up to buf.size() bytes of the current entry's (expanded) data; 0 at the
  // entry's end and before the first Next.
  size_t Read(core::io::ByteSpan buf);
  // When the data of a sparse entry stands at a hole (zeros that the
  // archive does not store), passes the whole hole and gives its length;
  // else 0, and nothing changes. A writer that can seek calls it before
  // each Read, so that Read gives stored bytes only; Read alone gives the
  // zeros. Reads no input; throws only the kept error.
  int64_t SkipHole();

 private:
  friend class SaverReader;
  friend struct Checkpoint;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// A Reader over a byte-counting layer, so that its state can be saved.
class SaverReader {
 public:
  ~SaverReader();
  std::optional<Header> Next();
  size_t Read(core::io::ByteSpan buf);
  int64_t SkipHole();
  // The present state; changes nothing. Never fails.
  Checkpoint Save() const;

 private:
  friend std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input);
  friend struct Checkpoint;
  class Counting;
  SaverReader(core::io::Reader& input, int64_t count);
  std::unique_ptr<Counting> counter_;
  Reader reader_;
};

// A SaverReader over `input` (count 0). Never fails. Borrows `input`.
std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input);

// Registers Checkpoint under its type name "Checkpoint" with the record
// variant registry. Called from main at start-up; calling it again is harmless.
void RegisterTypes();

}  // namespace tessel::tar
