/*
 * Binds the command's words and folder to a static Args that outlives Register, then hands both to
 * Do when the command runs.
 */
#include <string>
#include <vector>

#include "cmd/run/run.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::run {

namespace {

struct Args {
  std::string dir;
  std::vector<std::string> command;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ParsedArgs().command, ParsedArgs().dir); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("run", "Runs a command").Hidden();
  // Not marked Required; StartAndWait makes its own check for an empty list.
  cmd.Arg("command", "A command to run, with arguments").Strings(&ParsedArgs().command);
  cmd.Flag("dir", "The working directory for the command").Hidden().Default("").String(&ParsedArgs().dir);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::run
