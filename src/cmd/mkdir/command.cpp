/*
 * Ties the `mkdir` command line to Do: the parser writes the path into a static that outlives
 * Register, and the handler, a plain function given only the context, reads it from there.
 */
#include <string>

#include "cmd/mkdir/mkdir.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::mkdir {

namespace {

struct Args {
  std::string path;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ctx, ParsedArgs().path); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("mkdir", "Create an empty directory and all required parent directories (mkdir -p)")
          .Hidden();
  cmd.Arg("path", "Directory to create").Required().String(&ParsedArgs().path);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::mkdir
