/*
 * Walks a folder with quarn::tlc::WalkDir and prints the files, then the links, then a total.
 * Register gives the parser the addresses of one static Args; after parsing, the handler passes
 * those values to Do under ctx.Must, which deals with the error Do throws.
 */
#include "cmd/walk/walk.h"

#include <chrono>

#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/time.h"
#include "quarn/tlc/walk.h"
#include "ruruvud/context.h"
#include "ruruvud/results.h"
#include "webrig/progress/format.h"

namespace cmd::walk {

namespace {

struct Args {
  std::string dir;
  bool dereference = false;
};

// The parser is handed pointers to these members in Register and the handler reads them after
// Register has returned, so they need static storage.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs().dir, ParsedArgs().dereference); });
}

void Entry(const std::string& path) {
  if (comm::JsonEnabled()) {
    comm::Result(ruruvud::WalkResult{.Type = "entry", .Path = path, .Size = 0});
  } else {
    comm::Logf("- {}", path);
  }
}

}  // namespace

void Do(const std::string& dir, bool dereference) {
  const auto start = std::chrono::steady_clock::now();
  quarn::tlc::WalkOpts opts;
  opts.Filter = quarn::tlc::DefaultFilter;
  opts.Dereference = dereference;
  quarn::tlc::Container c = core::Wrapped("walking", [&] { return quarn::tlc::WalkDir(dir, opts); });
  for (const auto& f : c.Files) Entry(f.Path);
  for (const auto& l : c.Symlinks) Entry(l.Path);
  if (comm::JsonEnabled()) {
    comm::Result(ruruvud::WalkResult{.Type = "totalSize", .Path = "", .Size = c.Size});
  } else {
    // Taken after the loops above, so the time shown includes printing the entries as well as the
    // walk itself.
    core::Duration elapsed(std::chrono::steady_clock::now() - start);
    comm::Statf("{} walked in {}", c.String(), webrig::progress::FormatDuration(elapsed));
  }
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("walk", "Finds all files in a directory").Hidden();
  cmd.Arg("dir", "A dir you want to walk").Required().String(&ParsedArgs().dir);
  cmd.Flag("dereference", "Follow symlinks").Default("false").Bool(&ParsedArgs().dereference);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::walk
