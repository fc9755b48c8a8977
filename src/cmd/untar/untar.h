// The hidden `untar` command: a plain tar archive extracted into a folder.
//
// Thread safety: one run per process; the output layer is the process's.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::untar {

// Declares `untar <file> [--dir]` on ctx.App and maps its handler, which
// calls Do and ends through ctx.Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Extracts the tar archive `file` (path or URL) into `dir` through the
// archiver with the console consumer and progress bar, then prints the
// info line "Extracted %d dirs, %d files, %d symlinks". Throws the
// archiver's error unchanged ("Unable to untar entry of type %d", ...).
void Do(const std::string& file, const std::string& dir);

}  // namespace cmd::untar
