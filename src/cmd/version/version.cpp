#include "cmd/version/version.h"

#include "core/cli/app.h"
#include "core/log.h"
#include "ruruvud/context.h"

namespace cmd::version {

namespace {

// Straight to the standard logger, not the output layer: the bare string
// also under --json and --quiet.
void DoCommand(ruruvud::Context& ctx) { core::log::Println(ctx.VersionString); }

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("version", "Prints the current version of bolvin");
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::version
