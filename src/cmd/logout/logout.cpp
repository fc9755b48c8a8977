/*
 * Erases the saved key file after a yes/no question: Register maps the handler, the handler runs
 * Do under ctx.Must, and Do returns normally both when nothing is saved and when the answer is no.
 */
#include "cmd/logout/logout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "comm/interact.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "ruruvud/context.h"

namespace cmd::logout {

namespace {

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ctx); });
}

}  // namespace

void Do(const ruruvud::Context& ctx) {
  const std::string& path = ctx.Identity;
  struct ::stat st {};
  // Only ENOENT ends early. With EACCES, say, the question is still asked and unlink then reports
  // the reason. Using lstat keeps a dangling link erasable, where stat would call it missing.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    comm::Logf("No saved credentials at {}", path);
    comm::Log("Nothing to do.");
    return;
  }
  comm::Log("");
  if (!comm::YesNo("Do you want to erase your saved API key?")) {
    comm::Log("Okay, not erasing credentials. Bye!");
    return;
  }
  if (::unlink(path.c_str()) != 0) throw core::Wrap(core::ErrnoError("remove", path), "deleting identity file");
  comm::Log("You've successfully erased the API key that was saved on your computer.");
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("logout", "Remove saved API credentials from this computer.");
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::logout
