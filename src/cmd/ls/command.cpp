/*
 * Ties the `ls` command line to Do: the parser stores the file name in a function-local static, as
 * the handler is a plain function that gets only the context.
 */
#include <string>

#include "cmd/ls/ls.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::ls {

namespace {

std::string& ParsedFile() {
  static std::string file;
  return file;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedFile()); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command(
      "ls", "Prints the list of files, dirs and symlinks contained in a patch file, signature file, or archive");
  cmd.Arg("file", "A file you'd like to list the contents of").Required().String(&ParsedFile());
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::ls
