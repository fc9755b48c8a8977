/*
 * Compares the paths of a receipt or a build with those in an install folder, then removes or
 * moves the difference. BustGhosts works in place: old list minus new list, then the folders that
 * held those ghosts. SaveAngels moves the whole folder aside, runs the installer on an empty one
 * and fetches back what the receipt does not know. RemoveUnlisted walks the disk and keeps only
 * paths the build names. Single entries are reached through a core::io::Root, while the swap and
 * the wipes act on whole folders by plain path. DirTree supplies the folder order for removal and
 * remembers which parents exist.
 */
#include "installer/bfs/bfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "cmd/wipe/wipe.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/time.h"
#include "installer/bfs/crashpoint.h"
#include "quarn/state/consumer.h"

namespace installer::bfs {

namespace {

// The variable is read once, on the first call; later changes to the environment go unseen. Only
// the exact value "1" turns the lists on.
bool LoudGhosts() {
  static const bool loud = [] {
    const char* v = std::getenv("VESTORIA_LOUD_GHOSTS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return loud;
}

// Every link refused on the way: receipt paths come from outside.
core::io::Root OpenRoot(const std::string& folder) {
  return core::io::Root::Open(folder, core::io::RootOptions{.force_walk = true});
}

// Both parents are resolved through their roots and only the last name goes to renameat, so no
// folder on the way can be a link. If the entry itself is a link, the link is moved and not its
// target. A file already at the new place is replaced.
void Rename(const core::io::Root& from_root, std::string_view from, const core::io::Root& to_root,
            std::string_view to) {
  auto src = from_root.ResolveParent(from);
  auto dst = to_root.ResolveParent(to);
  if (::renameat(src.parent.Get(), src.leaf.c_str(), dst.parent.Get(), dst.leaf.c_str()) != 0) {
    throw core::ErrnoError("rename", from_root.FullPath(from));
  }
}

}  // namespace

void BustGhosts(const BustGhostsParams& params) {
  const auto* c = params.Consumer;
  if (!HasFiles(params.Receipt.get())) {
    quarn::state::Info(c, "No receipt found, leaving potential ghosts alone");
    return;
  }
  const auto& old_files = *params.Receipt->Files;
  // Compared as clean paths: receipts of archive installs list folders as
  // "dir/", a heal's list names them "dir". What the new install lists is
  // never a ghost, nor a folder to remove once its ghosts are gone.
  std::unordered_set<std::string> kept;
  kept.reserve(params.NewFiles.size());
  for (const auto& f : params.NewFiles) kept.insert(core::io::CleanPath(f));
  // With old files a.txt and data/old.bin and new file a.txt, the one ghost is data/old.bin.
  // Ghosts keep the receipt's spelling, such as "dir/", and are cleaned again before removal.
  std::vector<std::string> ghosts;
  for (const auto& f : old_files) {
    if (!kept.contains(core::io::CleanPath(f))) ghosts.push_back(f);
  }
  if (ghosts.empty()) {
    quarn::state::Info(c, "No ghosts there!");
    return;
  }
  if (LoudGhosts()) {
    quarn::state::Info(c, "== old files");
    for (const auto& f : old_files) quarn::state::Infof(c, "  {}", f);
    quarn::state::Info(c, "== new files");
    for (const auto& f : params.NewFiles) quarn::state::Infof(c, "  {}", f);
    quarn::state::Info(c, "== ghosts");
    for (const auto& f : ghosts) quarn::state::Infof(c, "  {}", f);
    quarn::state::Info(c, "=====================");
  }

  // Without a root nothing can be removed within bounds, so a failed open ends the whole pass,
  // unlike a failed removal, which costs one entry.
  std::optional<core::io::Root> root;
  try {
    root.emplace(OpenRoot(params.Folder));
  } catch (const core::Error& e) {
    quarn::state::Infof(c, "Leaving ghost files behind ({}): {}", params.Folder, e.Message());
    return;
  }
  for (const auto& ghost : ghosts) {
    CrashPoint("ghost");
    try {
      auto rel = core::io::CleanBeneath(ghost);
      // The "." case would be the install folder itself. The throw lands in the catch just below,
      // so a refused path is logged and the loop goes on.
      if (!rel || *rel == ".") throw core::Wrap(core::io::ErrOutsideRoot(), ghost);
      // A listed folder that still holds files fails here and is logged; if one of the ghosts lay
      // in it, the folder pass below tries it again.
      root->RemoveBeneath(*rel);
    } catch (const core::Error& e) {
      quarn::state::Infof(c, "Leaving ghost file behind ({}): {}", core::io::JoinPath(params.Folder, ghost),
                          e.Message());
    }
  }

  DirTree tree(params.Folder);
  tree.CommitFiles(ghosts);
  // Candidates are the parents of ghosts and all folders above them. Children come first, so
  // emptying data/sub lets data go too. A folder that still holds anything cannot be removed and
  // stays.
  for (const auto& dir : tree.ListRelativeDirs()) {
    if (dir == "." || kept.contains(dir)) continue;
    try {
      root->RemoveBeneath(dir);
    } catch (const core::Error& e) {
      // The folder was itself a ghost and went in the first pass, or it was not on disk to begin
      // with.
      if (core::IsNotExist(e)) continue;
      quarn::state::Infof(c, "Leaving directory behind ({}): {}", core::io::JoinPath(params.Folder, dir),
                          e.Message());
    }
  }
}

SaveAngelsResult SaveAngels(const SaveAngelsParams& params, const SaveAngelsFunc& inner) {
  const auto* c = params.Consumer;
  const std::string& folder = params.Folder;
  // A sibling of the folder, so that moving it aside is a plain rename and not a copy.
  const std::string previous = folder + "-previous";
  // Without a file list the user's files cannot be told from the old install's. Nothing is moved
  // back then, yet the previous folder is still removed at the end.
  bool usable = HasFiles(params.Receipt.get());
  if (!usable) quarn::state::Info(c, "No receipt found, won't save any angels");

  bool existed = true;
  try {
    core::io::Lstat(folder);
  } catch (const core::Error&) {
    existed = false;
  }
  if (!existed) {
    quarn::state::Info(c, "Destination doesn't exist yet, will not perform a switcheroo");
  } else if (::rename(folder.c_str(), previous.c_str()) != 0) {
    // A "-previous" folder that holds anything makes the rename fail. This stops before the
    // destination is touched, so neither folder is lost.
    throw core::Wrap(core::ErrnoError("rename", folder), "renaming destination to temporary name");
  }

  core::Wrapped("creating fresh destination folder", [&] { core::io::MkdirAll(folder, 0755); });

  try {
    inner();
  } catch (...) {
    // Captured before the clean-up, whose own failures only warn, so the caller learns why the
    // installer failed.
    core::Error err = core::FromCurrentException();
    quarn::state::Infof(c, "{}: wiping because inner task failed", folder);
    try {
      // Has to come before the restore: a rename onto a folder that still has entries fails.
      cmd::wipe::Do(c, folder);
    } catch (const core::Error& e) {
      quarn::state::Warnf(c, "Could not wipe after failed inner task: {}", e.Message());
    }
    if (existed) {
      quarn::state::Infof(c, "{}: restoring", previous);
      if (::rename(previous.c_str(), folder.c_str()) != 0) {
        quarn::state::Warnf(c, "Could not restore previous folder after inner task: {}",
                            core::ErrnoError("rename", previous).Message());
      }
    }
    throw core::Wrap(err, "performing inner task while saving angels");
  }

  // Walked before the angels return; a later walk would list the user's files as the installer's.
  SaveAngelsResult result;
  core::Wrapped("walking destination path to determine new files", [&] {
    result.Files = ContainerPaths(Walk(folder));
  });

  // The new install is complete from here on, so the remaining failures are warnings and the
  // result is still returned.
  if (usable) {
    try {
      std::vector<std::string> old_paths = core::Wrapped("walking previous destination to determine old files", [&] {
        return ContainerPaths(Walk(previous));
      });
      // With game.bin on the receipt and game.bin and saves/slot1.dat on disk, saves/slot1.dat is
      // the angel. Paths are compared as they are spelled, without the cleaning BustGhosts does.
      auto angels = Difference(*params.Receipt->Files, old_paths);
      if (angels.empty()) {
        quarn::state::Info(c, "No angels to save");
      } else {
        std::vector<std::string_view> names;
        for (size_t i = 0; i < angels.size() && i < 4; i++) names.push_back(core::io::BaseName(angels[i]));
        quarn::state::Infof(c, "Saving {} angels like: {}", angels.size(), fmt::join(names, " ::: "));
        auto from_root = OpenRoot(previous);
        auto to_root = OpenRoot(folder);
        DirTree tree(folder);
        for (const auto& angel : angels) {
          try {
            // Rename creates no folders, and the fresh folder may lack the ones the angel lived
            // in.
            tree.EnsureParents(angel);
            Rename(from_root, angel, to_root, angel);
          } catch (const core::Error& e) {
            quarn::state::Warnf(c, "Could not save angel {}: {}", angel, e.Message());
          }
        }
      }
    } catch (const core::Error& e) {
      quarn::state::Warnf(c, "Error while performing redemption: {}", e.Message());
    }
  }

  try {
    cmd::wipe::Do(c, previous);
  } catch (const core::Error& e) {
    quarn::state::Warnf(c, "could not remove temp folder {}: {}", previous, e.Message());
  }
  return result;
}

int64_t RemoveUnlisted(const RemoveUnlistedParams& params) {
  assert(params.Build != nullptr);
  const quarn::tlc::Container& build = *params.Build;
  // Folders are kept apart from the rest because a listed folder is entered while a listed file or
  // link is just left alone. The views point into the build, which outlives them.
  std::unordered_set<std::string_view> dirs, others;
  for (const auto& d : build.Dirs) dirs.insert(d.Path);
  for (const auto& f : build.Files) others.insert(f.Path);
  for (const auto& l : build.Symlinks) others.insert(l.Path);
  const core::io::Root root = OpenRoot(params.Folder);
  int64_t removed = 0;
  // A work list instead of recursion, so a deeply nested tree cannot exhaust the call stack.
  std::vector<std::string> pending{"."};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    core::io::OsFile dir = root.OpenBeneath(rel);
    for (const std::string& name : core::io::ReadDirNamesAt(dir.Fd(), root.FullPath(rel))) {
      // Entries at the top get their bare name, not "./name"; otherwise they would never match the
      // build's paths.
      std::string child = rel == "." ? name : rel + "/" + name;
      if (dirs.contains(child)) {
        // Lstat does not follow links, so a link standing where the build has a folder is kept but
        // not entered. The same goes for a file.
        if (root.LstatBeneath(child).IsDir()) pending.push_back(std::move(child));
        continue;
      }
      if (others.contains(child)) continue;
      root.RemoveAllBeneath(child);
      // Counts the top of what was removed: if a/deep is not listed, a/deep/er/x goes with it and
      // the count rises by one.
      ++removed;
      if (params.Consumer) params.Consumer->Infof("Removed ({}): the build does not list it", child);
    }
  }
  return removed;
}

quarn::tlc::FilterFunc DotVestoriaFilter() {
  return [](const core::io::FileInfo& info) { return !(info.IsDir() && info.Name() == kDotVestoria); };
}

// Because the filter drops ".vestoria", SaveAngels reports it neither as a new file nor as an
// angel, and the old one goes with the previous folder.
quarn::tlc::Container Walk(const std::string& folder) {
  quarn::tlc::WalkOpts opts;
  opts.Filter = DotVestoriaFilter();
  return quarn::tlc::WalkDir(folder, opts);
}

// Folders are left out, so SaveAngels does not carry over a user's empty folder.
std::vector<std::string> ContainerPaths(const quarn::tlc::Container& container) {
  std::vector<std::string> out;
  out.reserve(container.Files.size() + container.Symlinks.size());
  for (const auto& f : container.Files) out.push_back(f.Path);
  for (const auto& s : container.Symlinks) out.push_back(s.Path);
  return out;
}

std::vector<std::string> Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_set<std::string_view> in_a(a.begin(), a.end());
  std::vector<std::string> out;
  for (const auto& x : b) {
    if (!in_a.contains(x)) out.push_back(x);
  }
  return out;
}

// --- DirTree

DirTree::DirTree(std::string base_path) : base_path_(std::move(base_path)) {}

namespace {

// The path cleaned lexically and split at '/'; empty for the root.
std::vector<std::string> Split(std::string_view path) {
  std::string clean = core::io::CleanPath(path);
  std::vector<std::string> parts;
  if (clean == "." || clean == "/") return parts;
  size_t start = 0;
  // For "a/b" the parts are found at 0 and 2, then start becomes 4 and the loop ends. The empty
  // part before a leading slash is skipped, so "/a" is held like "a".
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    if (end > start) parts.emplace_back(clean.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Adds the missing folders above as well: "a/b" in an empty tree creates a and b. The result is
// true if at least one part was new.
bool DirTree::Add(std::string_view dir) {
  bool added = false;
  Node* n = &root_;
  for (auto& part : Split(dir)) {
    auto [it, inserted] = n->children.try_emplace(part);
    added |= inserted;
    n = &it->second;
  }
  return added;
}

bool DirTree::Has(std::string_view dir) const {
  const Node* n = &root_;
  for (auto& part : Split(dir)) {
    auto it = n->children.find(part);
    if (it == n->children.end()) return false;
    n = &it->second;
  }
  return true;
}

void DirTree::CommitFiles(const std::vector<std::string>& paths) {
  // A file at the top has the parent ".", which splits into no parts and adds nothing.
  for (const auto& p : paths) Add(core::io::DirName(p));
}

std::vector<std::string> DirTree::ListRelativeDirs() const {
  std::vector<std::string> out;
  // A std::function because the lambda has to call itself. Each folder is pushed after its
  // children, so a tree with a/b lists "a/b", "a", ".".
  std::function<void(const Node&, const std::string&)> visit = [&](const Node& n, const std::string& path) {
    for (const auto& [name, child] : n.children) visit(child, path.empty() ? name : path + "/" + name);
    out.push_back(path.empty() ? "." : path);
  };
  visit(root_, "");
  return out;
}

void DirTree::EnsureParents(std::string_view path) {
  std::string parent = core::io::DirName(path);
  // Answered from memory, so a second file in the same folder costs no disk access. A file at the
  // top returns here at once, its parent being the root.
  if (Has(parent)) return;
  core::Wrapped("dirtree ensuring parents for file", [&] {
    auto rel = core::io::CleanBeneath(parent);
    if (!rel) throw core::Wrap(core::io::ErrOutsideRoot(), std::string(path));
    OpenRoot(base_path_).MkdirAllBeneath(*rel, 0755);
  });
  // Recorded only after the folder was made, so a failed attempt is tried again for the next file
  // in it.
  Add(parent);
}

// --- asymptotic progress

AsymptoticProgress StartAsymptoticProgress(const quarn::state::Consumer* consumer) {
  AsymptoticProgress p;
  if (consumer == nullptr) return p;
  p.thread_ = std::jthread([consumer](std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    // Guards no data; the condition variable needs a lock to wait with.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // Nothing notifies cv: the wait ends after 500 ms or at the stop request.
      cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
      if (stop.stop_requested()) return;
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Rises ever more slowly and never reaches 1: 0.5 after 6 seconds, 0.9 after 54.
      consumer->Progress(t / (6 + t));
    }
  });
  return p;
}

void AsymptoticProgress::Stop() {
  // False for an object that never had a thread, was moved from or is already stopped, so those
  // calls do nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace installer::bfs
