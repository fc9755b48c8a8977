// The hidden `ditto` command: mirrors a folder (or one file or link) into
// another path entry by entry. Folders are made, regular files copied with
// their permission bits (setuid, setgid and sticky dropped), links made
// again with the same text. Nothing beyond the entries it overwrites is
// removed from the destination.
//
// Thread safety: one run per process; the output layer is the process's.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::ditto {

// Declares `ditto <src> <dst>` on ctx.App and maps its handler, which
// calls Do and ends through ctx.Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Mirrors `src` to `dst`, walking folders depth first in byte order of the
// names, each folder before its contents. Sends one FileMirroredResult
// "entry" per mirrored entry (the source itself as "."). An entry that
// cannot be examined is skipped with the info line "ignoring error %s".
// Throws an unreadable source's error, or the first failure to make a
// folder, remove a target, copy a file or make a link; entries mirrored
// before it stay.
void Do(const std::string& src, const std::string& dst);

}  // namespace cmd::ditto
