// The hidden `mkzip` command: packs one folder into a zip archive whose
// single top-level directory is that folder (files deflated, then links
// and directories), under the ignore filter.
//
// Thread safety: one call per thread; the progress bar is the process's one.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::mkzip {

// Declares `mkzip <out> <dir>` (hidden; `dir` must be an existing folder)
// on ctx.App and maps its handler, which ends the process through Must on
// an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Walks `dir` and writes the archive to `out` (created or truncated, 0666
// before the umask). Throws the walk's, the pool's, the copy's and the zip
// writer's errors unchanged; an archive cut short by a failure is left
// as it is.
void Do(const std::string& out, const std::string& dir);

}  // namespace cmd::mkzip
