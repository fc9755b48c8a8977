// Entries that an update turns into another kind (a file into a folder, a
// folder into a link, ...), for the appliers that patch an old build in
// place: which paths change, which old files must be moved out of the way
// first, and the disk steps that make room for the new kind.
//
// Thread safety: functions of their arguments; the disk steps run on the
// caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/tlc/container.h"

namespace core::io {
class Root;
}  // namespace core::io

namespace quarn::tlc {

enum class EntryKind : uint8_t { kFile, kSymlink, kDir };

// "file", "link" or "folder".
std::string_view KindName(EntryKind kind);

// Every path of a build with its kind, also the folders that hold its
// entries without being listed. Borrows the container's paths: the
// container must outlive it, unchanged. One map serves both questions an
// in-place applier asks of the new build (ghosts and changes of kind).
class KindIndex {
 public:
  struct Entry {
    EntryKind Kind = EntryKind::kDir;
    bool Listed = false;  // in the container's lists, not only implied
  };
  explicit KindIndex(const Container& c);
  // What the build has at `path`; null when nothing.
  const Entry* Find(std::string_view path) const;

 private:
  std::unordered_map<std::string_view, Entry> entries_;
};

// A path that both builds hold, under different kinds.
struct KindChange {
  std::string Path;
  EntryKind Old = EntryKind::kFile;
  EntryKind New = EntryKind::kFile;
  friend bool operator==(const KindChange&, const KindChange&) = default;
};

// Every path that `old_c` and the new build (`now`, or `new_c`) hold under
// different kinds, sorted by path; a folder that a container does not list
// but that holds one of its entries is that container's folder. Changes
// are never nested: the parent of a changed path is a folder of both
// builds.
std::vector<KindChange> KindChanges(const Container& old_c, const KindIndex& now);
std::vector<KindChange> KindChanges(const Container& old_c, const Container& new_c);

// The old files among `sources` (paths of old files still to be read after
// the changes are made) that a change would remove: one at a changed path,
// or below an old folder that becomes a file or link. Each comes with the
// temporary name beside its changed path where it waits meanwhile,
// "<changed path>.bolvin-aside-<n>", n counting from 1 in the order of
// `sources` and skipping names that either container holds. Empty when
// `changes` is.
std::vector<std::pair<std::string, std::string>> AsideNames(const std::vector<KindChange>& changes,
                                                            const std::vector<std::string_view>& sources,
                                                            const Container& old_c, const Container& new_c);

// Throws "<who>: folder '<path>' becomes a file (a link), but it holds
// '<entry>', which is not part of the old build" when such a folder below
// `root` holds anything `old_c` does not name; the file system's error when
// it cannot be read. Changes nothing. Folders already gone pass.
void CheckKindChanges(const core::io::Root& root, const std::vector<KindChange>& changes, const Container& old_c,
                      std::string_view who);

// True when `path` lies below a changed path whose old entry is a folder:
// ClearKindChanges removes it with that folder. REQUIRES: `changes` sorted
// by path, as KindChanges gives them.
bool BelowClearedFolder(const std::vector<KindChange>& changes, std::string_view path);

// Removes what stands at each changed path below `root` for its old kind: a
// file or link (a folder standing there instead is kept), or an old folder
// with everything in it (CheckKindChanges first). Missing is fine, so a cut
// removal can be run again. Throws the file system's error.
void ClearKindChanges(const core::io::Root& root, const std::vector<KindChange>& changes);

}  // namespace quarn::tlc
