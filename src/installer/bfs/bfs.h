// Reconciling an install folder with what the previous install put there
// (its receipt): removing the ghosts an install over the folder leaves
// behind, and keeping the user's files (the angels) across an installer
// that must write into an empty folder. Also the folder walk both use,
// a small tree of relative folders, and a progress estimate for installers
// that report none.
//
// Paths taken from a receipt come from outside (a peer copy brings its own
// receipt): they are resolved beneath the install folder with every link
// refused (core::io::Root), so nothing outside it is touched.
//
// Thread safety: the functions run on the caller's thread; a DirTree is
// used by one thread; an AsymptoticProgress reports from its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installer/bfs/receipt.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/walk.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace installer::bfs {

struct BustGhostsParams {
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  std::string Folder;                                 // the install folder
  std::vector<std::string> NewFiles;                  // what the new install produced, folders may be listed
  std::shared_ptr<const bfs::Receipt> Receipt;        // the previous receipt, or null
};

// Removes the paths the previous receipt lists and the new install did not
// produce, then the folders this leaves empty, except those NewFiles lists
// (paths compared clean: "a/" is "a"). Never fails: a removal that
// fails is logged and skipped. With VESTORIA_LOUD_GHOSTS=1 at start-up the
// three lists are logged first.
void BustGhosts(const BustGhostsParams& params);

struct RemoveUnlistedParams {
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  std::string Folder;                                 // the install folder
  const quarn::tlc::Container* Build = nullptr;       // what the folder must hold (borrowed)
};

// Removes from Folder every entry whose path the build lists as neither a
// folder, a file nor a link, whole folders at once, links never followed
// (an entry the build lists with another kind is left for the heal). The
// ".vestoria" folder goes too: what stands there did not come from this
// machine. Each removal is logged "Removed (%s): the build does not list
// it". Returns how many entries went. Throws the first failure to list or
// remove, so that nothing the build lacks is left behind unnoticed.
// REQUIRES: Build != nullptr.
int64_t RemoveUnlisted(const RemoveUnlistedParams& params);

struct SaveAngelsParams {
  const quarn::state::Consumer* Consumer = nullptr;
  std::string Folder;
  std::shared_ptr<const bfs::Receipt> Receipt;
};

struct SaveAngelsResult {
  // Regular files and links of the fresh folder after the inner task, in
  // walk order (the angels moved back are not listed).
  std::vector<std::string> Files;
};

// Installs into Folder.
using SaveAngelsFunc = std::function<void()>;

// Moves Folder aside to "<Folder>-previous", runs `inner` on a fresh
// Folder, then moves back the old paths the receipt does not list and
// removes the rest. When `inner` fails the fresh folder is wiped and the
// old one put back; the error then reads "performing inner task while
// saving angels: <cause>". Also throws "renaming destination to temporary
// name: ...", "creating fresh destination folder: ..." and "walking
// destination path to determine new files: ...".
SaveAngelsResult SaveAngels(const SaveAngelsParams& params, const SaveAngelsFunc& inner);

// Keeps every entry except folders named exactly ".vestoria".
quarn::tlc::FilterFunc DotVestoriaFilter();

// `folder` walked with DotVestoriaFilter. Throws the walk's errors.
quarn::tlc::Container Walk(const std::string& folder);

// The paths of the container's files, then of its links, in container order.
std::vector<std::string> ContainerPaths(const quarn::tlc::Container& container);

// The elements of `b` that are not in `a`, in b's order (b's repeats kept).
std::vector<std::string> Difference(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Relative folder paths under a base folder, as a tree.
class DirTree {
 public:
  explicit DirTree(std::string base_path);

  // Adds the parent folder of every path.
  void CommitFiles(const std::vector<std::string>& paths);
  // Every folder of the tree, children before their parent, ending with
  // "."; siblings in no set order.
  std::vector<std::string> ListRelativeDirs() const;
  // Unless the tree holds the parent of `path` already: creates it under
  // the base folder (0755, links refused) and adds it. Throws "dirtree
  // ensuring parents for file: ...".
  void EnsureParents(std::string_view path);

 private:
  struct Node {
    std::map<std::string, Node> children;
  };
  // Adds the cleaned folder path; true when it was not there.
  bool Add(std::string_view dir);
  bool Has(std::string_view dir) const;

  std::string base_path_;
  Node root_;
};

// Progress for installers that report none: t / (6 + t) after t seconds,
// every 500 ms, from its own thread until stopped.
class AsymptoticProgress {
 public:
  AsymptoticProgress() = default;
  AsymptoticProgress(AsymptoticProgress&&) noexcept = default;
  AsymptoticProgress& operator=(AsymptoticProgress&&) noexcept = default;
  // Stops and joins.
  ~AsymptoticProgress() { Stop(); }

  // Ends the reports; returns once the thread is gone. Idempotent.
  void Stop();

 private:
  friend AsymptoticProgress StartAsymptoticProgress(const quarn::state::Consumer* consumer);
  std::jthread thread_;
};

// Starts the reports on `consumer` (borrowed until Stop; null: no thread).
[[nodiscard]] AsymptoticProgress StartAsymptoticProgress(const quarn::state::Consumer* consumer);

}  // namespace installer::bfs
