/*
 * Turns an old build's folder into the new build once the changed files are ready in a stage
 * folder. DetectGhosts compares the two containers without touching the disk. Then the order
 * matters: room is made where a path changes kind, unchanged files are moved or copied to their
 * new paths, folders and links are made, staged files are moved in, and leftover old entries are
 * deleted. Reused old files must be taken before the staged files land, which may overwrite them.
 * The steps share the transpositions, a map from each old path to the new files with the same
 * bytes.
 */
#include "quarn/pwr/apply_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/mode.h"
#include "core/io/path.h"
#include "quarn/tlc/kinds.h"
#include "quarn/tlc/walk.h"

namespace quarn::pwr {
namespace {


// For a/b/c.txt this makes a/b; a bare name has no parent to make.
void MkdirParents(const core::io::Root& root, const std::string& path) {
  const std::string parent = core::io::DirName(path);
  if (parent.empty() || parent == ".") return;
  root.MkdirAllBeneath(parent, 0755);
}

// The link text at `path`; nullopt when nothing is there. Throws the
// read-link error when something else than a link stands there.
std::optional<std::string> ReadLink(const core::io::Root& root, const std::string& path) {
  core::io::Beneath b;
  try {
    b = root.ResolveParent(path);
  } catch (const core::Error& e) {
    // A missing parent folder also means that no link is there.
    if (core::IsNotExist(e)) return std::nullopt;
    throw;
  }
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(b.parent.Get(), b.leaf.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw core::ErrnoError("readlink", root.FullPath(path));
    }
    // readlinkat cuts a long text without an error, so a result that fills the buffer may be
    // incomplete. The buffer is doubled, 4096 to 8192 and so on, until there is room to spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Replaces the content of an existing dst. A copy that fails midway can leave a partial dst
// behind, but src is untouched.
void CopyPath(const core::io::Root& src_root, const std::string& src, const core::io::Root& dst_root,
              const std::string& dst, bool mkdirs) {
  if (mkdirs) MkdirParents(dst_root, dst);
  core::io::OsFile in = src_root.OpenBeneath(src);
  const uint32_t perm = core::io::OsPermissions(in.Stat().Mode(), 0644);
  core::io::OsFile out = dst_root.CreateBeneath(dst, {.flags = O_WRONLY | O_TRUNC, .perm = perm});
  try {
    core::io::Copy(out, in);
  } catch (...) {
    try {
      out.Close();
    } catch (const core::Error&) {
      // The copy's failure is the one reported.
    }
    throw;
  }
  // Closed explicitly so that an error reported only at close is thrown, before MovePath goes on
  // to remove the source.
  out.Close();
  in.Close();
}

// The destination is removed first, so src and dst must not be the same file: it would be gone
// before the rename. Callers skip entries that stay at their own path.
void MovePath(const core::io::Root& src_root, const std::string& src, const core::io::Root& dst_root,
              const std::string& dst) {
  try {
    dst_root.RemoveBeneath(dst);
  } catch (const core::Error& e) {
    if (!core::IsNotExist(e)) throw;
  }
  MkdirParents(dst_root, dst);
  const core::io::Beneath from = src_root.ResolveParent(src);
  const core::io::Beneath to = dst_root.ResolveParent(dst);
  // A rename cannot cross file systems, as when the stage lies on another disk. Whatever made it
  // fail, the file is then copied, and the source is removed only after the copy has succeeded.
  if (::renameat(from.parent.Get(), from.leaf.c_str(), to.parent.Get(), to.leaf.c_str()) == 0) return;
  CopyPath(src_root, src, dst_root, dst, false);
  src_root.RemoveBeneath(src);
}

// Returns where each reused old file was put, old path to temporary name, so that
// ApplyTranspositions can still find it. Empty when no path changes kind.
std::map<std::string, std::string> MakeRoomForKinds(const std::string& folder, const tlc::Container& target,
                                                    const tlc::Container& source,
                                                    const std::vector<tlc::KindChange>& changes,
                                                    const Transpositions& transpositions) {
  std::map<std::string, std::string> aside;
  if (changes.empty()) return aside;
  const core::io::Root root = core::io::Root::Open(folder);
  // Checked before the first move, so that a refusal leaves the folder as it was.
  tlc::CheckKindChanges(root, changes, target, "apply");
  std::vector<std::string_view> sources;
  sources.reserve(transpositions.size());
  for (const auto& [old_path, list] : transpositions) sources.push_back(old_path);
  for (auto& [old_path, name] : tlc::AsideNames(changes, sources, target, source)) {
    // These files must leave before ClearKindChanges below, which would otherwise take them away
    // with what it clears.
    MovePath(root, old_path, root, name);
    aside.emplace(std::move(old_path), std::move(name));
  }
  tlc::ClearKindChanges(root, changes);
  return aside;
}

void ApplyTranspositions(const state::Consumer* consumer, const tlc::Container& source,
                         const std::string& folder, Transpositions& transpositions,
                         const std::map<std::string, std::string>& aside, bool dry_run, ApplyStats& stats) {
  if (transpositions.empty()) return;
  if (dry_run) {
    if (consumer != nullptr) {
      consumer->Infof("Doing a dry-run, ignoring {} transpositions", transpositions.size());
    }
    return;
  }
  const core::io::Root root = core::io::Root::Open(folder);
  // A file moved or copied to another path is a file of the new build: it
  // takes that file's mode. One left at its own path is chmodded only when
  // the build changed its mode.
  std::map<std::string_view, uint32_t> modes;
  for (const auto& f : source.Files) modes.emplace(f.Path, f.Mode);
  // A temporary name is not in the new build, so it is passed over here; the file gets its mode at
  // the last rename.
  auto set_mode = [&](const std::string& path) {
    if (auto it = modes.find(path); it != modes.end()) root.ChmodBeneath(path, core::io::OsPermissions(it->second, 0644));
  };
  auto keep = [&](const Transposition& t) {
    const uint32_t perm = core::io::OsPermissions(t.OutputMode, 0644);
    if (perm != core::io::OsPermissions(t.TargetMode, 0644)) root.ChmodBeneath(t.OutputPath, perm);
  };

  // A destination that is itself an old file still to be moved or copied
  // away gets a temporary name first.
  struct Rename {
    std::string temporary, real;
  };
  std::vector<Rename> renames;
  // Example: a and b swap contents. Moving a to b at once would delete the old b before it was
  // used. Instead a goes to b.bolvin-rename-1 and b to a.bolvin-rename-2, and the last loop gives
  // both their real names.
  for (auto& [old_path, list] : transpositions) {
    for (auto& t : list) {
      if (t.TargetPath == t.OutputPath) continue;
      if (transpositions.contains(t.OutputPath)) {
        const std::string temporary =
            fmt::format("{}.bolvin-rename-{}", t.OutputPath, renames.size() + 1);
        renames.push_back({temporary, t.OutputPath});
        // The caller's map is changed: this entry keeps the temporary name afterwards. The keys,
        // which DeleteGhosts relies on, stay the same.
        t.OutputPath = temporary;
      }
    }
  }

  for (auto& [old_path, list] : transpositions) {
    const auto moved = aside.find(old_path);
    const std::string& from = moved == aside.end() ? old_path : moved->second;
    if (list.size() == 1) {
      const Transposition& t = list.front();
      if (t.TargetPath == t.OutputPath) {
        keep(t);
        continue;
      }
      MovePath(root, from, root, t.OutputPath);
      set_mode(t.OutputPath);
      stats.MovedFiles++;
      continue;
    }
    // One old file serves several new ones. If one of them has the old path, the file stays and
    // the others are copies. If not, the first in the list gets the file itself: x wanted as y and
    // z is copied to z, then moved to y, counting one touched and one moved.
    const auto stays = std::find_if(list.begin(), list.end(), [](const Transposition& t) {
      return t.TargetPath == t.OutputPath;
    });
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it == stays) {
        keep(*it);
        continue;
      }
      if (stays == list.end() && it == list.begin()) continue;
      CopyPath(root, from, root, it->OutputPath, true);
      set_mode(it->OutputPath);
      stats.TouchedFiles++;
    }
    // The move comes after the copies because it takes their source away.
    if (stays == list.end()) {
      MovePath(root, from, root, list.front().OutputPath);
      set_mode(list.front().OutputPath);
      stats.MovedFiles++;
    }
  }

  // Every old file has been moved or copied by now, so the real names can be taken. These moves
  // were already counted above.
  for (const auto& r : renames) {
    MovePath(root, r.temporary, root, r.real);
    set_mode(r.real);
  }
}

void EnsureDirsAndSymlinks(const tlc::Container& container, const tlc::Container& old_container,
                           const std::string& folder) {
  const core::io::Root root = core::io::Root::Open(folder);
  // An entry of the old build may stand where the new build has a folder
  // or a link of the same path; it is replaced. Anything else standing
  // there is not ours to remove, and fails the step.
  std::set<std::string_view> old_entries;
  for (const auto& f : old_container.Files) old_entries.insert(f.Path);
  for (const auto& l : old_container.Symlinks) old_entries.insert(l.Path);
  auto old_non_folder = [&](const std::string& path) {
    if (!old_entries.contains(path)) return false;
    try {
      return !root.LstatBeneath(path).IsDir();
    } catch (const core::Error& e) {
      // The old entry may already have been moved to its new path, which leaves nothing to
      // replace.
      if (core::IsNotExist(e)) return false;
      throw;
    }
  };
  for (const auto& d : container.Dirs) {
    if (old_non_folder(d.Path)) root.RemoveBeneath(d.Path);
    root.MkdirAllBeneath(d.Path, 0755);
  }
  for (const auto& l : container.Symlinks) {
    if (old_non_folder(l.Path)) {
      const core::io::FileInfo info = root.LstatBeneath(l.Path);
      // A link is left standing so that its text can be compared below; one that already points to
      // the right place is not made again.
      if (!info.Mode().IsSymlink()) root.RemoveBeneath(l.Path);
    }
    const std::optional<std::string> current = ReadLink(root, l.Path);
    if (current && *current == l.Dest) continue;
    root.SymlinkBeneath(l.Dest, l.Path, 0755);
  }
}

// Moves files only: folders and links come from EnsureDirsAndSymlinks, and the stage's emptied
// folders are left there. The size returned was summed by the walk, before anything moved.
int64_t MergeFolders(const std::string& folder, const std::string& stage, const tlc::Container& container) {
  tlc::WalkOpts opts;
  // Accepts every entry, so that no staged file is left behind because of its name.
  opts.Filter = [](const core::io::FileInfo&) { return true; };
  const tlc::Container staged = tlc::WalkDir(stage, opts);
  const core::io::Root from = core::io::Root::Open(stage);
  const core::io::Root to = core::io::Root::Open(folder);
  std::map<std::string_view, uint32_t> modes;
  for (const auto& f : container.Files) modes.emplace(f.Path, f.Mode);
  for (const auto& f : staged.Files) {
    MovePath(from, f.Path, to, f.Path);
    // The stage file was made under the umask; the build's mode is exact.
    if (auto it = modes.find(f.Path); it != modes.end()) to.ChmodBeneath(f.Path, core::io::OsPermissions(it->second, 0644));
  }
  return staged.Size;
}

std::vector<Ghost> DetectGhosts(const tlc::Container& new_container,
                                const tlc::Container& old_container) {
  // The temporary index lives until the call returns, and the ghosts hold copies of the paths, so
  // nothing refers to it afterwards.
  return DetectGhosts(tlc::KindIndex(new_container), old_container);
}

std::vector<Ghost> DetectGhosts(const tlc::KindIndex& new_index, const tlc::Container& old_container) {
  struct Present {
    const tlc::KindIndex& index;
    bool contains(std::string_view path) const {
      const tlc::KindIndex::Entry* e = index.Find(path);
      // An entry that is in the index but not Listed counts as absent, so the old path is still a
      // ghost.
      return e != nullptr && e->Listed;
    }
  } present{new_index};
  std::vector<Ghost> ghosts;
  for (const auto& f : old_container.Files) {
    if (!present.contains(f.Path)) ghosts.push_back({GhostKind::File, f.Path});
  }
  for (const auto& l : old_container.Symlinks) {
    if (!present.contains(l.Path)) ghosts.push_back({GhostKind::Symlink, l.Path});
  }
  for (const auto& d : old_container.Dirs) {
    if (!present.contains(d.Path)) ghosts.push_back({GhostKind::Dir, d.Path});
  }
  return ghosts;
}

int64_t DeleteGhosts(const std::string& folder, std::vector<Ghost> ghosts,
                     const std::map<std::string, std::vector<Transposition>>& transpositions) {
  // Longest paths first, so a folder comes after what it holds: a/b/c has 5 characters and goes
  // before a/b with 3. The folder is then empty unless something else is in it.
  std::stable_sort(ghosts.begin(), ghosts.end(), [](const Ghost& x, const Ghost& y) {
    return x.Path.size() > y.Path.size();
  });
  const core::io::Root root = core::io::Root::Open(folder);
  int64_t deleted = 0;
  for (const auto& g : ghosts) {
    // This old file was moved to a new path, so it is neither removed nor counted as deleted.
    if (transpositions.contains(g.Path)) continue;
    try {
      root.RemoveBeneath(g.Path);
    } catch (const core::Error& e) {
      if (!core::IsNotExist(e)) {
        // A folder that still holds entries of no build stays.
        if (g.Kind == GhostKind::Dir) continue;
        throw;
      }
    }
    // A file that was already gone counts too; links and folders do not.
    if (g.Kind == GhostKind::File) deleted++;
  }
  return deleted;
}

}  // namespace quarn::pwr
