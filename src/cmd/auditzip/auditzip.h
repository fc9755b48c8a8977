// The `auditzip` command.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::auditzip {

// Declares the command on ctx.App and maps its handler. Cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::auditzip
