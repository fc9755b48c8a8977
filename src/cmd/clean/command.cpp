/*
 * Declares the hidden clean command and passes its one argument, the plan's path, to the worker
 * under Must; the path is kept in a static, whose address stays valid after Register returns.
 */
#include <string>

#include "cmd/clean/clean.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::clean {

namespace {

struct Args {
  std::string plan;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ParsedArgs().plan); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("clean", "Remove a bunch of files").Hidden();
  cmd.Arg("plan", "A .json plan containing a list of entries to remove").Required().String(&ParsedArgs().plan);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::clean
