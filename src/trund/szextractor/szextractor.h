// The extractor for every archive the 7-Zip library can open (7z, rar, cab,
// iso, xz, ...), over the binding of trund/sz and the process's library
// instance (GetLib, deps.h).
//
// It resumes only between files: after a regular file has been written and
// its result reported good by the library, it may hand the save consumer a
// checkpoint whose EntryIndex names the next item and whose Progress is the
// fraction done; nothing else in the checkpoint is set or read. Archives
// of format "7z" are declared not resumable (ResumeSupportNone), although
// they hand out the same checkpoints.
//
// Thread safety: one extractor serves one Resume at a time, on one thread;
// the library calls the extractor's callbacks only during that Resume. The
// library instance is shared by every extractor of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"
#include "keplin/extractor.h"
#include "quarn/state/consumer.h"

namespace trund::sz {
class Item;
}  // namespace trund::sz

namespace trund::szextractor {

class SzExtractor : public keplin::Extractor {
 public:
  // The name of the format that opened the archive, lower-cased ("7z",
  // "zip", "xz", "pe", ...). Still answers after a successful Resume.
  virtual std::string GetFormat() const = 0;
  // Every item in index order, mapped by szEntry; empty once a successful
  // Resume released the library objects, or when the library cannot count
  // the items. Items the library does not give are left out.
  virtual std::vector<std::shared_ptr<keplin::Entry>> Entries() = 0;
};

// Opens `file` (borrowed: it must outlive the extractor, which never closes
// it) with the library, trying the attempts that the file's name suggests:
// no extension: signature, .exe, .cab, .dmg; ".exe": .exe, signature,
// .cab; any other x: .x, signature. `consumer` (may be null) receives the
// messages and progress until SetConsumer.
// Throws "opening 7-zip library: ...", "stat'ing file: ...", "creating
// 7-zip input stream: ...", the library's "Password required to extract
// archive with 7-zip" when an attempt found the archive but needs a
// password, or "could not open with 7-zip, tried [signature .exe ...]". A
// zip whose records overlap (a central record or local header claiming
// another's bytes) is refused with the zip reader's ErrOverlap(), which the
// library would extract as it stands.
//
// Resume: a fresh extraction that fails (not ErrStop) takes back its
// unwritten reservations (Sink::RemovePreallocated); an item whose write
// failed is reported by that write's error.
std::unique_ptr<SzExtractor> New(core::io::File& file, std::shared_ptr<const quarn::state::Consumer> consumer);

// The lower-cased extension of the last path element without its dot
// ("Setup.EXE" gives "exe", "game.tar.xz" gives "xz"); empty without a dot.
std::string nameToExt(std::string_view name);

// The entry of a library item: kind and permission bits from PidPosixAttrib,
// overridden by the high half of PidAttrib, PidIsDir and PidSymLink; 0666
// added to a regular file's bits; no file-type bits in Mode.
std::shared_ptr<keplin::Entry> szEntry(const trund::sz::Item& item);

}  // namespace trund::szextractor
