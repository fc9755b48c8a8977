// The hidden `sizeof` command and its worker, which also measures folders
// for the download-folder cleanup and `apply2`.
//
// Thread safety: the worker touches no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

// `sizeof` is a keyword, hence the trailing underscore.
namespace cmd::sizeof_ {

// Declares the hidden command `sizeof <path>` on ctx.App and maps its
// handler, which prints the total through the output layer's
// ResultOrPrint: in JSON mode a "result" whose "value" is the number,
// otherwise the line "Total size of %s: %s" (the path as given, the size
// formatted by FormatBytes). Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// The sum of the sizes the file system reports for every entry of the tree
// at `path`, the start included: regular files, folders (the folder entry
// itself) and symbolic links (the link itself; links are never followed).
// Entries visited in name order, depth first. Never fails: an entry that
// cannot be examined, and a folder that cannot be listed (with its own
// size), add nothing; a missing path gives 0.
int64_t Do(const std::string& path);

}  // namespace cmd::sizeof_
