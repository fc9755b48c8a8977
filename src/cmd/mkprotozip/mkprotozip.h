// The `mkprotozip` command: writes a small test zip with one entry of each
// method the program's zip reader supports (store, deflate and, unless
// --rfc, LZMA made by the outside `lzma` program of xz-utils).
//
// Thread safety: one run per thread; the method-14 compressor is
// registered once per process.
#pragma once

#include <string>

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::mkprotozip {

// Declares `mkprotozip <file> [--rfc]` on ctx.App and maps its handler.
// Cannot fail.
void Register(ruruvud::Context& ctx);

// Writes the archive at `path` (created or truncated, mode 0666 less the
// umask): "store-item", "deflate-item" and, without `rfc`, "lzma-item".
// Throws the errors of creating the file, of the zip writer, and of the
// `lzma` program (not found, failing, or output too short); after an
// LZMA failure the file is no valid archive. `consumer` is not used.
void DoMk(const quarn::state::Consumer& consumer, const std::string& path, bool rfc);

}  // namespace cmd::mkprotozip
