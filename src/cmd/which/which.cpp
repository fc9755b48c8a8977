/*
 * Logs the version and the path of the running executable. The path is looked up first, under
 * ctx.Must, so a failed lookup ends the command before either line is printed.
 */
#include "cmd/which/which.h"

#include <string>

#include "comm/output.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"
#include "ruruvud/executable.h"

namespace cmd::which {

namespace {

void DoCommand(ruruvud::Context& ctx) {
  std::string path;
  ctx.Must([&] { path = ruruvud::ExecutablePath(); });
  comm::Logf("You're running bolvin {}, from the following path:", ctx.VersionString);
  comm::Logf("{}", path);
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("which", "Prints the path to this binary");
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::which
