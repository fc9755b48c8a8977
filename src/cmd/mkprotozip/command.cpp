/*
 * Ties the `mkprotozip` command line to DoMk: Register gives the parser addresses inside one
 * static Args, and the handler, which receives only the context, reads them back once parsing is
 * done.
 */
#include "cmd/mkprotozip/mkprotozip.h"
#include "comm/consumer.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::mkprotozip {

namespace {

struct Args {
  std::string file;
  // Without the flag, the LZMA entry is written too.
  bool rfc = false;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { DoMk(consumer, ParsedArgs().file, ParsedArgs().rfc); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("mkprotozip", "Make a zip with all supported entry types");
  cmd.Arg("file", ".zip file to make").Required().String(&ParsedArgs().file);
  cmd.Flag("rfc", "If set, only use STORE and DEFLATE methods").Bool(&ParsedArgs().rfc);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::mkprotozip
