/*
 * Registers a hidden command whose handler sums the tree at its one path argument and reports the
 * total as a plain number or as a formatted log line.
 */
#include <cstdint>
#include <string>

#include "cmd/sizeof/sizeof.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/record/value.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::sizeof_ {

namespace {

struct Args {
  std::string path;
};

// One static instance is filled by the parser and read by the handler, so its address stays valid
// after Register returns.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& /*ctx*/) {
  const std::string& path = ParsedArgs().path;
  const int64_t total = Do(path);
  comm::ResultOrPrint(core::record::Value(total), [&] {
    comm::Logf("Total size of {}: {}", path, webrig::progress::FormatBytes(total));
  });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("sizeof", "Compute the total size of a directory").Hidden();
  cmd.Arg("path", "Directory to compute the size of").Required().String(&ParsedArgs().path);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::sizeof_
