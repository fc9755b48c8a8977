// The `mkzip` command.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::mkzip {

// Declares the command on ctx.App and maps its handler. Does no other work;
// cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::mkzip
