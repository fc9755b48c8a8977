// The hidden `exeprops` command: what the PE reader finds in one file
// (architecture, version strings, manifest, imports), printed as JSON.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::exeprops {

// Declares `exeprops <path>` (hidden) on ctx.App and maps its handler,
// which ends the process through Must at the first failure. Cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::exeprops
