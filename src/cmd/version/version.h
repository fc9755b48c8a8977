// The `version` command: prints the long version string.
//
// Thread safety: stateless.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::version {

// Declares `version` on ctx.App and maps its handler, which prints
// ctx.VersionString as one line through the standard logger (standard
// output; the timestamp prefix only under --timestamps). It bypasses the
// output layer, so the line is the same in JSON mode and under --quiet.
// Cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::version
