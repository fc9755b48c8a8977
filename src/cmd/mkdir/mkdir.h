// The hidden `mkdir` command and its worker.
//
// Thread safety: the worker touches no shared state.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::mkdir {

// Declares the hidden command `mkdir <path>` on ctx.App and maps its
// handler, which ends the process through ctx.Must on failure. Does no
// other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Sends "mkdir -p %s" through the output layer at level "debug", then
// creates `path` and every missing parent with mode 0755 (before the
// umask). A folder that exists already, or a link to one, is success.
// Throws core::ErrnoError("mkdir", <the failing path>) with a call stack:
// "mkdir a/f: not a directory" when a non-folder stands in the way, the
// system's error otherwise. `ctx` is not used.
void Do(const ruruvud::Context& ctx, const std::string& path);

}  // namespace cmd::mkdir
