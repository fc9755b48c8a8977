// The hidden `walk` command: lists the files and links of a folder as the
// folder walker sees them (what a build made from it would contain), then
// the total size.
//
// Thread safety: runs on the command's thread; touches no shared state
// beyond the output layer.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::walk {

// Declares the hidden command `walk <dir> [--dereference]` on ctx.App and
// maps its handler, which calls Do and ends through ctx.Must on an error.
void Register(ruruvud::Context& ctx);

// Walks `dir` (every entry accepted, no ignore patterns; links followed
// when `dereference`), then sends every file, then every link, as a
// WalkResult "entry" in JSON mode or the line "- <path>" otherwise, and
// finally a "totalSize" result, or the statistics line "<size> (<counts>)
// walked in <elapsed>". Throws the walker's error wrapped "walking".
void Do(const std::string& dir, bool dereference);

}  // namespace cmd::walk
