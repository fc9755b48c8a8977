// The `sign` command: walks a build (a folder or a .zip archive) and
// writes its signature file.
//
// Thread safety: the worker touches no shared state beyond the output
// layer.
#pragma once

#include <string>

#include "quarn/wire/messages.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::sign {

// Declares `sign <dir> <signature> [--fix-permissions]` on ctx.App and maps
// its handler. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Walks `dir` with the ignore filter, optionally records the execute bits
// of executables in the container (the files on disk are not touched), and
// writes the signature file at `signature` (0666 before the umask,
// truncated) with `settings`, printing an operation line and a result line.
// Throws "walking directory to sign: ...", "creating pool for directory to
// sign: ...", "creating signature file: ...", the header writes' errors,
// "setting up compression for signature file: ...", "computing signature:
// ...", "finalizing signature file: ...". A failure leaves a partial file.
void Do(const std::string& dir, const std::string& signature,
        const quarn::wire::CompressionSettings& settings, bool fix_permissions);

}  // namespace cmd::sign
