// The file-system steps of an extraction, confined under the destination's
// root descriptor. Private to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/io/confine.h"
#include "core/io/io.h"
#include "core/io/mode.h"

namespace quarn::archiver::detail {

// The entry's path relative to the destination, cleaned ("." for the
// destination itself). Throws the refusal (cause ErrOutsideRoot(), naming
// the entry and the destination) when it climbs out.
std::string EntryPath(std::string_view name, const std::string& destination);

// Throws the refusal of a file or link entry whose path is the destination
// itself, which would otherwise replace the folder.
void RefuseRoot(std::string_view name, const std::string& rel, const std::string& destination);

// The permission bits a file entry is created with (before the umask).
uint32_t FilePerm(core::io::FileMode mode);

// Mkdir, Symlink and CopyFile beneath `root`; `rel` comes from EntryPath.
// CopyFileBeneath copies through `buf` (REQUIRES: !buf.empty()) and
// removes the file again when the copy fails.
void MkdirBeneath(const core::io::Root& root, const std::string& rel);
void SymlinkBeneath(const core::io::Root& root, std::string_view target, const std::string& rel);
// Makes `rel` a hard link of the file or link at `target_rel` (both from
// EntryPath), or a copy of its bytes where the file system refuses links;
// whatever stood at `rel` goes first. A link to itself changes nothing.
// Throws the file system's error (a missing target included).
void HardlinkBeneath(const core::io::Root& root, const std::string& target_rel, const std::string& rel,
                     core::io::ByteSpan buf);
// `skip_hole`, when set, is asked before every read for a hole to leave
// unwritten (its length; 0 for none), as the tar reader's SkipHole gives it.
void CopyFileBeneath(const core::io::Root& root, const std::string& rel, uint32_t perm, core::io::Reader& reader,
                     core::io::ByteSpan buf, const std::function<int64_t()>& skip_hole = nullptr);

}  // namespace quarn::archiver::detail
