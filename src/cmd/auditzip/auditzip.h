// The `auditzip` command: reads a zip archive entry by entry and reports
// what zip writers commonly get wrong (names with non-ASCII characters not
// flagged as UTF-8, entries that fail to decompress or to pass their
// checksum, paths that occur twice, declared sizes that differ from the
// content, compressed totals above the uncompressed total, entries whose
// bytes overlap, as in a zip bomb: those are reported and not read).
//
// Thread safety: one audit per thread; the progress bar is the process's one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/io/io.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::auditzip {

// Per-entry callback: index (from 0, central-directory order), name as the
// reader gives it, its NonUTF8 flag, declared uncompressed size, a reader
// of the content (valid during the call), the number of entries. Throwing
// stops the walk.
using EachEntryFunc = std::function<void(int index, const std::string& name, bool non_utf8,
                                         int64_t declared_size, core::io::Reader& content,
                                         int count)>;

// Called for an entry whose bytes overlap another record of the archive
// (another entry or the central directory): its index, its name and what it
// overlaps. Throwing stops the walk.
using OverlapFunc = std::function<void(int index, const std::string& name, const std::string& message)>;

// An entry walker over one zip reader.
class ZipImpl {
 public:
  virtual ~ZipImpl() = default;
  // Opens the archive r[0, size), prints its figures and methods through
  // `consumer`, calls `overlap` for every entry that overlaps another
  // record, then `callback` for every other entry in order (an entry found
  // to overlap only when opened goes to `overlap` then). Throws the
  // reader's errors (opening the archive or an entry) and the callbacks'.
  virtual void EachEntry(const quarn::state::Consumer& consumer, core::io::ReaderAt& r, int64_t size,
                         const EachEntryFunc& callback, const OverlapFunc& overlap) = 0;
};

// Declares `auditzip <file> [--upstream]` and, through
// cmd::mkprotozip::Register, `mkprotozip` on ctx.App and maps their
// handlers. Cannot fail.
void Register(ruruvud::Context& ctx);

// Audits the archive at `path`. Succeeds with "Everything checks out!";
// throws "Found %d errors in zip file" (no stack) after listing them, the
// size-mismatch error of a reader that hands over a wrong count without
// complaint, or the errors of opening the file, the archive or an entry.
void Do(const quarn::state::Consumer& consumer, const std::string& path, bool upstream);

}  // namespace cmd::auditzip
