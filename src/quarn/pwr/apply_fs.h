// The file-system steps of an in-place application (see apply.h): moves,
// copies, transpositions, folders and links, the stage merge, the ghosts
// and their removal. Every path is relative to its folder and opened
// beneath it without following links; failures throw the file system's
// error.
//
// Thread safety: each call runs on its caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarn/pwr/apply.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/kinds.h"

namespace core::io {
class Root;
}  // namespace core::io

namespace quarn::pwr {

// Removes `dst` (missing is fine), makes its parents (0755) and renames
// `src` there; when the rename fails, copies and then removes `src`.
void MovePath(const core::io::Root& src_root, const std::string& src, const core::io::Root& dst_root,
              const std::string& dst);

// Copies file `src` to `dst` (created with src's permission bits | 0644,
// else truncated), making dst's parents (0755) first when `mkdirs`.
void CopyPath(const core::io::Root& src_root, const std::string& src, const core::io::Root& dst_root,
              const std::string& dst, bool mkdirs);

// New file paths by the old file they are a copy of.
using Transpositions = std::map<std::string, std::vector<Transposition>>;

// Makes room below `folder` for `changes`, the entries that the new build
// `source` has as another kind than the old build `target`
// (tlc::KindChanges): first refuses an old folder that becomes a file or
// link while it holds entries of no build (nothing is changed then), then
// moves the old files of `transpositions` that stand in the way to
// temporary names, then removes the old entries at those paths. Returns
// the temporary names by old path, for ApplyTranspositions. Throws the
// refusal or the file system's error.
std::map<std::string, std::string> MakeRoomForKinds(const std::string& folder, const tlc::Container& target,
                                                    const tlc::Container& source,
                                                    const std::vector<tlc::KindChange>& changes,
                                                    const Transpositions& transpositions);

// Carries out the transpositions below `folder` (temporary names
// "<path>.bolvin-rename-%d" where a destination is still to be moved
// away), reading an old file from its name in `aside` when it has one,
// and counts MovedFiles and TouchedFiles in `stats`. Every new file takes
// its new mode from `source` (OsPermissions, at least 0644): one moved or
// copied to another path, and one that stays where it is when its
// OutputMode differs from its TargetMode. A dry run only reports their number
// through `consumer` (may be null).
void ApplyTranspositions(const state::Consumer* consumer, const tlc::Container& source,
                         const std::string& folder, Transpositions& transpositions,
                         const std::map<std::string, std::string>& aside, bool dry_run, ApplyStats& stats);

// Makes every folder of `container` (0755) and every link with its text
// below `folder`; a link with another text is replaced. A file or link of
// `old_container` standing at such a path is removed first; anything else
// in the way fails with the file system's error (a non-link at a link's
// path: the read-link error).
void EnsureDirsAndSymlinks(const tlc::Container& container, const tlc::Container& old_container,
                           const std::string& folder);

// Moves every file of `stage` to the same path below `folder`, each with
// its mode in `container` (OsPermissions, at least 0644); returns the
// bytes moved.
int64_t MergeFolders(const std::string& folder, const std::string& stage, const tlc::Container& container);

// Removes the ghosts below `folder`, longest paths first, skipping old
// paths of `transpositions`; a folder that cannot be removed stays. Returns
// the number of file ghosts removed or already gone.
int64_t DeleteGhosts(const std::string& folder, std::vector<Ghost> ghosts,
                     const Transpositions& transpositions);

}  // namespace quarn::pwr
