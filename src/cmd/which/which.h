// The `which` command: the version and the path of the running executable.
//
// Thread safety: stateless.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::which {

// Declares `which` on ctx.App and maps its handler, which logs "You're
// running bolvin %s, from the following path:" with ctx.VersionString and
// then the absolute path of the executable (ruruvud::ExecutablePath), both
// info lines of the output layer. When the path cannot be found the
// handler ends the process through ctx.Must ("cannot find executable
// path"). Cannot fail itself.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::which
