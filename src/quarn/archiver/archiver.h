// The plain extractor of the terminal commands: zip archives with several
// worker threads and an optional resume file, plain tar archives, and three
// small file-system operations other commands reuse.
//
// Every entry path comes from the archive and goes through the confinement
// helper (core/io/confine.h) under the destination: a leading "/" lands
// below it, a ".." that climbs above it refuses the entry, and links are
// followed only while they stay inside. Modes go through the one mode
// policy (core/io/mode.h): a file gets the entry's permission bits under
// the process umask (0666 when the entry stores none), setuid, setgid and
// sticky dropped; folders 0755, missing parents 0777, both under the umask.
//
// The resume file holds the index of the last entry known finished, in
// decimal digits without a newline, replaced atomically. With several
// workers it is the highest index below which every entry is finished, so
// a later run never skips an entry that was still being written.
//
// Thread safety: every function may run on any thread; an extraction owns
// its threads and has joined them all before it returns, also after an
// error. Callbacks of the settings are never called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/io/io.h"
#include "core/io/mode.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::archiver {

// Called once with the total uncompressed size of a zip archive.
using UncompressedSizeKnownFunc = std::function<void(int64_t total)>;
// Called with an entry's name as stored in the archive.
using EntryDoneFunc = std::function<void(const std::string& name)>;

struct ExtractSettings {
  // Messages and progress; may be null. Borrowed for the call.
  const quarn::state::Consumer* Consumer = nullptr;
  // Path of the resume file; empty for none.
  std::string ResumeFrom = {};
  UncompressedSizeKnownFunc OnUncompressedSizeKnown = {};
  // For every zip entry that is not a folder, extracted or skipped.
  EntryDoneFunc OnEntryDone = {};
  // Read and verify everything, write nothing under the destination.
  bool DryRun = false;
  // Zip workers; below 0: logical processors minus 1; at least 1.
  int Concurrency = -1;
};

// Entries of each kind extracted in this call (skipped ones not counted).
struct ExtractResult {
  int64_t Dirs = 0;
  int64_t Files = 0;
  int64_t Symlinks = 0;
};

// Opens `archive` (a local path or a URL the file opener understands) and
// extracts it as a zip archive into `destination`. A remote file is read by
// one worker ("Extracting remote file, forcing concurrency to 1"). The file
// is closed on every way out; when extraction succeeded, a close failure is
// the error. Throws the opener's, Stat's or ExtractZip's errors.
ExtractResult ExtractPath(const std::string& archive, const std::string& destination, const ExtractSettings& settings);

// ExtractZip.
ExtractResult Extract(core::io::ReaderAt& input, int64_t size, const std::string& destination,
                      const ExtractSettings& settings);

// Extracts the zip archive input[0, size) into `destination` (made with
// 0755 when missing, unless DryRun) with the settings' workers, entries
// handed out one at a time in central-directory order. `input` must allow
// concurrent ReadAt and is borrowed for the call. Every entry is checked
// against its CRC-32 and size. Resume file: missing means a fresh start;
// one that is not a regular file an error ("reading resume file: <path>:
// not a regular file", cause core::io::ErrNotRegular()), nothing touched;
// unreadable, larger than 4 KiB or unparsable content a warning and a
// fresh start; an index
// below -1 or at or past the entry count an error naming the file (which
// stays); otherwise entries up to its index are skipped. Once the central
// directory and the index are read, the resume file is removed when this
// returns, whatever the outcome.
// Throws the zip reader's error, an entry refused for leaving the
// destination (cause core::io::ErrOutsideRoot(), text naming the entry),
// or the file system's error; the first error of any worker stops the
// hand-out and is thrown after every worker has stopped. What was written
// before stays, but an entry cut short by the error is removed.
ExtractResult ExtractZip(core::io::ReaderAt& input, int64_t size, const std::string& destination,
                         const ExtractSettings& settings);

// Extracts the plain tar archive `archive` (path or URL) into
// `destination`: a folder there (or a link to one) is used, a missing one
// made with 0755, anything else refused ("mkdir %s: not a directory") and
// kept. Only settings.Consumer is used: the info line "Extracting %s to
// %s", progress as archive bytes read over its size, debug lines. Regular
// files (types '0' and NUL), symbolic links, folders and hard links (a
// link to the earlier entry inside the destination, or a copy of its
// bytes) are extracted; devices and FIFOs are skipped with a warning; any
// other type throws "Unable to untar entry of type %d" (no stack). Entries
// that leave the destination are refused as in ExtractZip, hard link
// targets too. Throws the opener's, the tar reader's and the file system's
// errors.
ExtractResult ExtractTar(const std::string& archive, const std::string& destination, const ExtractSettings& settings);

// Makes sure a folder stands at `path`: an existing folder is left alone;
// anything else there (a file, a link even to a folder) is removed; then
// the folder and its missing parents are made with 0755 under the umask.
// Throws the file system's error. `path` is the caller's, not confined.
void Mkdir(const std::string& path);

// Makes `path` a symbolic link holding `target` unchanged: whatever stands
// there is removed (a folder tree included, links not followed), parents
// are made with 0777 under the umask. Debug line "ln -s %s %s" to
// `consumer` (may be null). Throws the file system's error.
void Symlink(const std::string& target, const std::string& path, const quarn::state::Consumer* consumer);

// Makes `path` a new regular file with the whole content of `reader`:
// whatever stands there is removed first (a hard-linked file is never
// written through), parents are made with 0777, and the file is created
// with the permission bits of `mode` through the mode policy, under the
// umask. Throws the file system's or the reader's error; a file cut short
// by an error stays.
void CopyFile(const std::string& path, core::io::FileMode mode, core::io::Reader& reader);

}  // namespace quarn::archiver
