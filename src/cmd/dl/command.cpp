/*
 * Binds the `dl` command line to the download: Register has the parser fill one static Args, and
 * DoCommand later passes its strings to Do through ctx.Must.
 */
#include <string>

#include "cmd/dl/dl.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::dl {

namespace {

struct Args {
  std::string url;
  std::string dest;
};

// Static, so the addresses given to the parser stay valid until the handler runs.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ctx, ParsedArgs().url, ParsedArgs().dest); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("dl", "Download a file (resumes if can, checks hashes)").Hidden();
  cmd.Arg("url", "Address to download from").Required().String(&ParsedArgs().url);
  cmd.Arg("dest", "File to write downloaded data to").Required().String(&ParsedArgs().dest);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::dl
