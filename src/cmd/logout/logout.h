// The `logout` command.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::logout {

// Declares the command on ctx.App and maps its handler. Cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::logout
