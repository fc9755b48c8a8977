/*
 * Extracts a tar archive through the archiver with a progress bar around the call, then logs the
 * counts it returned. The handler runs Do on the two parsed strings inside Must.
 */
#include "cmd/untar/untar.h"

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "quarn/archiver/archiver.h"
#include "ruruvud/context.h"

namespace cmd::untar {

namespace {

struct Args {
  std::string file;
  std::string dir;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs().file, ParsedArgs().dir); });
}

}  // namespace

void Do(const std::string& file, const std::string& dir) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  comm::StartProgressWithTotalBytes(0);
  quarn::archiver::ExtractResult res;
  try {
    // The settings hold a pointer to the local consumer, which therefore has to outlive this call.
    res = quarn::archiver::ExtractTar(file, dir, quarn::archiver::ExtractSettings{.Consumer = &consumer});
  } catch (...) {
    // The bar is ended before the error travels on, so the error is not reported while it is still
    // running.
    comm::EndProgress();
    throw;
  }
  comm::EndProgress();
  comm::Logf("Extracted {} dirs, {} files, {} symlinks", res.Dirs, res.Files, res.Symlinks);
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("untar", "Extract a .tar file").Hidden();
  cmd.Arg("file", "Path of the .tar archive to extract").Required().String(&ParsedArgs().file);
  cmd.Flag("dir", "An optional directory to which to extract files (defaults to CWD)")
      .Short('d')
      .Default(".")
      .String(&ParsedArgs().dir);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::untar
