// Building a container from a folder, a zip archive or a single file.
//
// Modes are stored OR 0644 (every entry readable and writable by its
// owner, readable by everyone), except the single-file walk, which keeps
// the file's mode, and the parent folders a zip walk adds on its own
// (0755). Symbolic links are recorded as their text and never followed
// unless WalkOpts::Dereference asks for it (folder walks only).
//
// Every walker returns a new container owned by the caller or throws; a
// failed walk returns no partial container.
//
// Thread safety: the walkers share nothing between calls and may run on
// several threads at once.
#pragma once

#include <functional>
#include <string>

#include "core/io/file.h"
#include "quarn/tlc/container.h"

namespace tessel::zip {
class Reader;
}  // namespace tessel::zip

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::tlc {

// True keeps the entry. Rejecting a directory skips everything below it.
// Asked with the entry's name (its last path element), size, mode,
// modification time and directory flag.
using FilterFunc = std::function<bool(const core::io::FileInfo& info)>;

// Accepts every entry.
bool DefaultFilter(const core::io::FileInfo& info);

struct WalkOpts {
  // When not empty, the one top-level directory under which the walked
  // folder is listed (it is listed itself, and every path begins with it).
  std::string WrappedDir;
  // Null means DefaultFilter.
  FilterFunc Filter;
  // Follow symbolic links (folder walks only).
  bool Dereference = false;

  // When `path` names an existing directory (links followed): WrappedDir
  // becomes its last element and `path` the absolute path of its parent.
  // Otherwise nothing changes. Never fails.
  void Wrap(std::string& path);

  // When `path` names an existing directory whose absolute path ends in
  // ".app" (in any case): logs "(<abs path>) is a macOS app bundle, making
  // it the top-level directory in the container" through `consumer` (may
  // be null) and wraps it. An existing directory's path is made absolute
  // in any case. Never fails.
  void AutoWrap(std::string& path, const state::Consumer* consumer);
};

// "/dev/null" gives the empty container without opening anything;
// otherwise the path or URL is opened with the file opener: a directory is
// walked by WalkDir, a file whose name ends in ".zip" (any case) by
// WalkZip, anything else by WalkSingle. The opened file is closed on every
// exit. Errors of the opener, the zip reader and the walkers pass up.
Container WalkAny(const std::string& path, const WalkOpts& opts = {});

// Walks a local folder depth first, each directory's entries in byte order
// of their names and followed at once by their own contents; the root
// itself is not listed (unless WrappedDir names it). Devices, pipes and
// sockets are left out silently. A permission error on an entry is logged
// "Permission error: <error>" through the standard logger and the entry is
// listed when its information is known (an unreadable folder, with no
// contents). Throws "can't walk non-directory <abs path>" for a path that is
// not a directory (a link to one included), "symlinks recurse onto <path>,
// cowardly refusing to walk infinite container" for a dereferenced link
// loop, and any other error met on the way.
Container WalkDir(const std::string& path, const WalkOpts& opts = {});

// Lists the archive's entries in central-directory order with their
// cleaned names (leading "/" and ".." kept: callers validate before
// turning them into file-system paths); each entry's immediate parent is
// added as a 0755 directory when the archive does not list it. Link
// entries are read for their text. Throws "Dereference is not supporting
// when walking a zip" when asked to dereference, or the reader's errors.
// Borrows `zip`.
Container WalkZip(tessel::zip::Reader& zip, const WalkOpts& opts = {});

// A container of the one regular file `file` (its last name element, its
// mode unchanged, its size). Throws "<name>: not a regular file, can only
// WalkSingle regular files" for anything else, or Stat's error.
Container WalkSingle(core::io::File& file);

// A zip entry name cleaned as a '/'-separated path: "./a" -> "a",
// "a//b/" -> "a/b", "a/x/../b" -> "a/b"; leading ".." and '/' stay.
std::string CleanZipName(std::string_view name);

}  // namespace quarn::tlc
