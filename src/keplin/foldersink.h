// The sink that writes entries as files, folders and symbolic links under
// one folder, continuing an interrupted file at its entry's WriteOffset.
//
// Every entry path goes through core/io/confine.h beneath Directory: a
// leading "/" lands below the folder, "." and "" are the folder itself, a
// ".." that climbs above it is refused, links on the way are followed only
// while they stay inside, and the final element is never followed (a link
// where a file goes is replaced). Carriage returns and line feeds at the
// end of a path are dropped. A symbolic link or file entry whose path is the
// folder itself is refused. Refusals name the entry's path and have
// core::io::ErrOutsideRoot() (or, for the folder itself,
// ErrDestinationFolder()) in their chain; nothing is created for them.
//
// A writer skips holes (WriteHole) by seeking and sets the file's length
// when it closes; bytes of an earlier file under a hole are punched out.
//
// Modes (core/io/mode.h): files get the entry's nine permission bits under
// the process umask, setuid/setgid/sticky dropped; Mkdir makes 0755 and
// missing parents 0777, both under the umask. Link targets are stored
// unchanged.
//
// Thread safety: one thread at a time (the extractor's).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/io/confine.h"
#include "keplin/extractor.h"

namespace keplin {

// "refusing to replace the destination folder itself"
const core::Error& ErrDestinationFolder();

class FolderSink final : public Sink {
 public:
  // The folder need not exist: it is made (0777 under the umask) by the
  // first operation that writes. The umask is taken here. `consumer` receives the one warning and
  // may be null.
  explicit FolderSink(std::string directory, std::shared_ptr<const quarn::state::Consumer> consumer = nullptr);
  ~FolderSink() override;

  // The folder under which every entry is placed.
  std::string Directory;
  // Receives "folder_sink could not close last writer: %s"; may be null.
  std::shared_ptr<const quarn::state::Consumer> Consumer;

  // Sink operations, as in extractor.h. Failures of the system throw
  // core::ErrnoError with the failing step and path; nothing is rolled back.
  void Close() override;
  std::shared_ptr<EntryWriter> GetWriter(std::shared_ptr<Entry> entry) override;
  // A folder there is kept as it is; anything else there is replaced.
  void Mkdir(const Entry& entry) override;
  // Closes the open writer (its failure is thrown and nothing is removed),
  // then removes Directory and everything in it without following links.
  void Nuke() override;
  // Extends the file to entry.UncompressedSize (fallocate, zeros where
  // that is not available); a longer file is left as it is. Never reserves
  // more than the file system had free when this sink first reserved: a
  // file that does not fit in what is left is made, but not grown.
  void Preallocate(const Entry& entry) override;
  // Removes the files this sink's Preallocate created that no later
  // operation has opened, replaced or removed (and that are still the
  // files it made).
  void RemovePreallocated() override;
  // Closes the open writer, then removes the file or link at the entry's
  // path (never a folder).
  void Discard(const Entry& entry) override;
  // Whatever stands at the path goes (a folder tree included).
  void Symlink(const Entry& entry, std::string_view target) override;
  // Copies the file (or link) at `target`, resolved beneath Directory like
  // any entry path, to the entry's path, keeping the target's permission
  // bits. A missing target throws the system's error.
  void Hardlink(const Entry& entry, std::string_view target) override;

 private:
  class Writer;
  const core::io::Root& Root();
  // The entry's path, cleaned and checked; throws the refusal.
  std::string Rel(std::string_view op, std::string_view path);
  // `was_there` (may be null) tells whether the file existed before.
  // `fresh`: a file this sink created (its mode is the entry's already).
  core::io::OsFile OpenFile(const Entry& entry, const std::string& rel, bool* was_there = nullptr,
                            bool fresh = false);
  void CloseWriter(bool warn);

  std::optional<core::io::Root> root_;
  std::shared_ptr<Writer> writer_;
  uint32_t umask_ = 022;
  // Files Preallocate created, by path, with the size it gave them: their
  // writer needs neither a mode change nor a look at the size.
  std::unordered_map<std::string, int64_t> preallocated_;
  // Files Preallocate created and nothing touched since, by path, with
  // their device and inode.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> reserved_;
  // Bytes Preallocate may still reserve; unknown until the first one.
  std::optional<int64_t> budget_;
};

// The process's file-creation mask, read once per process without changing
// it (from /proc/self/status where it is available). Thread-safe.
uint32_t CurrentUmask();

}  // namespace keplin
