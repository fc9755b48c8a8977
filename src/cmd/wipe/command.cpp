/*
 * Connects the command line to the worker Do: the parser fills one static Args, which the handler
 * reads once parsing is done.
 */
#include <string>

#include "cmd/wipe/wipe.h"
#include "comm/consumer.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::wipe {

namespace {

struct Args {
  std::string path;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  // Kept in a local that outlives the call, since Do borrows the pointer.
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { Do(&consumer, ParsedArgs().path); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("wipe", "Completely remove a directory (rm -rf)").Hidden();
  cmd.Arg("path", "Path to completely remove, including its contents").Required().String(&ParsedArgs().path);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::wipe
