/*
 * Binds the hidden elevate command to its worker: registration gives the parser a pointer into one
 * function-local static, and when the command runs the handler passes the words collected there to
 * Do under ctx.Must.
 */
#include <string>
#include <vector>

#include "cmd/elevate/elevate.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::elevate {

namespace {

struct Args {
  std::vector<std::string> command;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ParsedArgs().command); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("elevate", "Runs a command as administrator").Hidden();
  cmd.Arg("command", "A command to run, with arguments").Strings(&ParsedArgs().command);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::elevate
