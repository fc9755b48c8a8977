/*
 * Finds the paths whose kind (file, link or folder) differs between an old and a new build, and
 * clears them from disk. KindIndex answers what the new build has at a path, including folders
 * that only its entries imply; KindChanges looks up the old paths in it and returns a list sorted
 * by path, which the remaining functions take. AsideNames picks spare names for sources that
 * clearing would remove. CheckKindChanges only reads the disk and must run before
 * ClearKindChanges, which deletes.
 */
#include "quarn/tlc/kinds.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"

namespace quarn::tlc {
namespace {

// The folder that holds `path`; empty at the top.
std::string_view Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Every path of `c`, also the folders that hold its entries.
std::unordered_set<std::string_view> PathsOf(const Container& c) {
  // The views point into the strings of `c`, so the container must outlive the set and stay
  // unchanged meanwhile.
  std::unordered_set<std::string_view> paths;
  auto add = [&](std::string_view path) {
    // A path that is already in the set ends the climb, since its parents went in with it. After
    // "a/b/c" has added itself, "a/b" and "a", "a/b/d" adds only itself.
    for (; !path.empty() && paths.insert(path).second; path = Parent(path)) {
    }
  };
  for (const auto& d : c.Dirs) add(d.Path);
  for (const auto& l : c.Symlinks) add(l.Path);
  for (const auto& f : c.Files) add(f.Path);
  return paths;
}

// Fills `info` only when it returns false, so callers must test the result before they look at
// `info`. Errors other than "does not exist" are passed on.
bool Missing(const core::io::Root& root, const std::string& path, core::io::FileInfo& info) {
  try {
    info = root.LstatBeneath(path);
    return false;
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return true;
    throw;
  }
}

// Throws for the first entry below folder `dir` that `known` lacks.
void CheckBelow(const core::io::Root& root, const std::string& dir, const KindChange& change,
                const std::unordered_set<std::string_view>& known, std::string_view who) {
  std::vector<std::string> names;
  {
    // The handle's scope ends before the recursion below, so open folders do not pile up with
    // depth.
    core::io::OsFile f = root.OpenBeneath(dir);
    names = core::io::ReadDirNamesAt(f.Fd(), root.FullPath(dir));
  }
  for (const auto& name : names) {
    const std::string child = dir + "/" + name;
    if (!known.contains(child)) {
      throw core::Errorf("{}: folder '{}' becomes a {}, but it holds '{}', which is not part of the old build", who,
                         change.Path, KindName(change.New), child);
    }
    core::io::FileInfo info;
    // An entry that vanished since the names were read is passed over. The lookup does not follow
    // links, so a link to a folder is not entered.
    if (!Missing(root, child, info) && info.IsDir()) CheckBelow(root, child, change, known, who);
  }
}

}  // namespace

std::string_view KindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile: return "file";
    case EntryKind::kSymlink: return "link";
    case EntryKind::kDir: return "folder";
  }
  return "entry";
}

KindIndex::KindIndex(const Container& c) {
  entries_.reserve(c.Files.size() + c.Dirs.size() + c.Symlinks.size());
  // The first insertion of a path wins, so listed entries go in before the implied folders: a
  // listed folder keeps its true flag, and an implied one gets false.
  for (const auto& d : c.Dirs) entries_.try_emplace(d.Path, Entry{EntryKind::kDir, true});
  for (const auto& l : c.Symlinks) entries_.try_emplace(l.Path, Entry{EntryKind::kSymlink, true});
  for (const auto& f : c.Files) entries_.try_emplace(f.Path, Entry{EntryKind::kFile, true});
  // Entries of one folder mostly follow each other: its parent is looked
  // at once for the run.
  std::string_view last;
  auto parents = [&](std::string_view path) {
    std::string_view p = Parent(path);
    if (p == last) return;
    last = p;
    // Up to the first parent known already: its own were added with it.
    for (; !p.empty(); p = Parent(p)) {
      if (!entries_.try_emplace(p, Entry{EntryKind::kDir, false}).second) break;
    }
  };
  // All three lists need their turn: the climb stops at any path already present, and a listed
  // entry gets its own parents only when it is visited here.
  for (const auto& d : c.Dirs) parents(d.Path);
  for (const auto& l : c.Symlinks) parents(l.Path);
  for (const auto& f : c.Files) parents(f.Path);
}

const KindIndex::Entry* KindIndex::Find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<KindChange> KindChanges(const Container& old_c, const Container& new_c) {
  // The temporary index lives until the call returns, and each change holds its own copy of the
  // path, so nothing in the result refers to the index.
  return KindChanges(old_c, KindIndex(new_c));
}

std::vector<KindChange> KindChanges(const Container& old_c, const KindIndex& now) {
  std::vector<KindChange> changes;
  auto probe = [&](std::string_view path, EntryKind kind) {
    const KindIndex::Entry* e = now.Find(path);
    if (e != nullptr && e->Kind != kind) changes.push_back({std::string(path), kind, e->Kind});
  };
  // The old folders that hold an old entry, listed or not: from the entry
  // up to the first that the new build has too (above it the new build has
  // folders), once per run of entries in one folder.
  std::string_view last;
  auto up = [&](std::string_view path) {
    std::string_view p = Parent(path);
    if (p == last) return;
    last = p;
    for (; !p.empty(); p = Parent(p)) {
      const KindIndex::Entry* e = now.Find(p);
      // The new build has nothing here, so a folder higher up may be what changed. With old file
      // "a/b/c" and new file "a", "a/b" is not found and "a" is then reported as folder to file.
      if (e == nullptr) continue;
      if (e->Kind != EntryKind::kDir) changes.push_back({std::string(p), EntryKind::kDir, e->Kind});
      break;
    }
  };
  for (const auto& d : old_c.Dirs) {
    probe(d.Path, EntryKind::kDir);
    up(d.Path);
  }
  for (const auto& l : old_c.Symlinks) {
    probe(l.Path, EntryKind::kSymlink);
    up(l.Path);
  }
  for (const auto& f : old_c.Files) {
    probe(f.Path, EntryKind::kFile);
    up(f.Path);
  }
  if (changes.empty()) return changes;
  // BelowClearedFolder searches this order by bisection. Sorting also puts repeats side by side
  // for the erase: an old folder "a" that is listed and also holds "a/x" is reported by both
  // lambdas.
  std::sort(changes.begin(), changes.end(), [](const KindChange& a, const KindChange& b) { return a.Path < b.Path; });
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  return changes;
}

std::vector<std::pair<std::string, std::string>> AsideNames(const std::vector<KindChange>& changes,
                                                            const std::vector<std::string_view>& sources,
                                                            const Container& old_c, const Container& new_c) {
  std::vector<std::pair<std::string, std::string>> asides;
  if (changes.empty()) return asides;
  // Keys and pointers refer into `changes`, which must stay as it is while they are used.
  std::unordered_map<std::string_view, const KindChange*> by_path;
  for (const auto& c : changes) by_path.emplace(c.Path, &c);
  // The change that would remove `path`: at it, or an old folder above it.
  auto covering = [&](std::string_view path) -> const KindChange* {
    if (auto it = by_path.find(path); it != by_path.end()) return it->second;
    // Goes from the nearest parent upward: "a/b/c" tries "a/b", then "a". The check for slash > 0
    // keeps slash - 1 from wrapping around to a search of the whole string.
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (auto it = by_path.find(path.substr(0, slash)); it != by_path.end()) {
        return it->second->Old == EntryKind::kDir ? it->second : nullptr;
      }
    }
    return nullptr;
  };
  std::unordered_set<std::string_view> taken;
  int n = 0;
  for (std::string_view source : sources) {
    const KindChange* c = covering(source);
    if (c == nullptr) continue;
    // The set of used paths is built only once a source really needs a name, as it covers both
    // builds in full.
    if (taken.empty()) {
      taken = PathsOf(old_c);
      for (std::string_view p : PathsOf(new_c)) taken.insert(p);
    }
    std::string name;
    do {
      // The name extends the changed path itself, so for a source "a/b" under changed folder "a"
      // it lies beside "a" and not inside it, where it would be deleted too. The counter is shared
      // by all sources, so no two get the same name.
      name = fmt::format("{}.bolvin-aside-{}", c->Path, ++n);
    } while (taken.contains(name));
    asides.emplace_back(std::string(source), std::move(name));
  }
  return asides;
}

void CheckKindChanges(const core::io::Root& root, const std::vector<KindChange>& changes, const Container& old_c,
                      std::string_view who) {
  std::unordered_set<std::string_view> known;
  for (const auto& c : changes) {
    if (c.Old != EntryKind::kDir) continue;
    core::io::FileInfo info;
    // A folder that is already gone, or is no longer a folder on disk, has no contents to check.
    if (Missing(root, c.Path, info) || !info.IsDir()) continue;
    if (known.empty()) known = PathsOf(old_c);
    CheckBelow(root, c.Path, c, known, who);
  }
}

// Tells whether a folder above `path` is cleared, going from the top down; `path` itself is not
// tried. `changes` must be sorted by path, as KindChanges returns it. For "a/b/c" it looks up "a",
// then "a/b", and the first one found decides.
bool BelowClearedFolder(const std::vector<KindChange>& changes, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view parent = path.substr(0, slash);
    auto it = std::lower_bound(changes.begin(), changes.end(), parent,
                               [](const KindChange& c, std::string_view p) { return c.Path < p; });
    if (it != changes.end() && it->Path == parent) return it->Old == EntryKind::kDir;
  }
  return false;
}

void ClearKindChanges(const core::io::Root& root, const std::vector<KindChange>& changes) {
  for (const auto& c : changes) {
    if (c.Old == EntryKind::kDir) {
      root.RemoveAllBeneath(c.Path);
      continue;
    }
    core::io::FileInfo info;
    // A path that was a file or link but is now a folder on disk is left alone. A link to a folder
    // does not count as one here, so the link itself is removed.
    if (Missing(root, c.Path, info) || info.IsDir()) continue;
    root.RemoveBeneath(c.Path);
  }
}

}  // namespace quarn::tlc
