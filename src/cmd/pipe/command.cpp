/*
 * Registers a hidden command whose arguments are parsed into static storage but not used: its
 * handler goes straight to ctx.Must with a fixed error.
 */
#include <string>
#include <vector>

#include "cmd/pipe/pipe.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "ruruvud/context.h"

namespace cmd::pipe {

namespace {

struct Args {
  std::vector<std::string> command;
  std::string stdin_pipe;
  std::string stdout_pipe;
  std::string stderr_pipe;
};

// The one Args of the process. Register hands out addresses of its fields, so they have to stay
// valid after Register returns; a local there would leave the parser with dangling pointers.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) { ctx.Must(core::New("pipe is a windows-only command")); }

}  // namespace

void Register(ruruvud::Context& ctx) {
  Args& args = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("pipe", "Runs a command, redirecting stdin/stdout/stderr to named pipes").Hidden();
  cmd.Arg("command", "A command to run, with arguments").Strings(&args.command);
  cmd.Flag("stdin", "A named pipe to read stdin from").Default("").String(&args.stdin_pipe);
  cmd.Flag("stdout", "A named pipe to write stdout to").Default("").String(&args.stdout_pipe);
  cmd.Flag("stderr", "A named pipe to write stderr to").Default("").String(&args.stderr_pipe);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::pipe
