#include "cmd/configure/configure.h"

#include <chrono>

#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/time.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "quarn/state/consumer.h"
#include "ruruvud/context.h"

namespace cmd::configure {

namespace {

struct Args {
  std::string path;
  bool show_spell = false;
  std::string os_filter;
  std::string arch_filter;
  bool no_filter = false;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  const Args& a = ParsedArgs();
  fennic::Verdict verdict;
  ctx.Must([&] {
    verdict = Do(Params{.Path = a.path,
                        .ShowSpell = a.show_spell,
                        .OsFilter = a.os_filter,
                        .ArchFilter = a.arch_filter,
                        .NoFilter = a.no_filter,
                        .Consumer = &consumer});
  });
  comm::ResultOrPrint(verdict, [&] { comm::Statf("Final candidates are:\n{}", fennic::String(verdict)); });
}

// Milliseconds are enough for a human; shorter runs keep their precision.
core::Duration Rounded(std::chrono::steady_clock::duration d) {
  if (d >= std::chrono::milliseconds(1)) return std::chrono::round<std::chrono::milliseconds>(d);
  return d;
}

}  // namespace

fennic::Verdict Do(const Params& params) {
  const auto start = std::chrono::steady_clock::now();
  fennic::Verdict verdict =
      fennic::Configure(params.Path, fennic::ConfigureParams{.Consumer = params.Consumer, .Filter = filtering::FilterPaths});
  if (!params.ShowSpell && verdict.Candidates) {
    for (const auto& c : *verdict.Candidates) c->Spell.clear();
  }
  const std::vector<std::string> fixed =
      fennic::FixPermissions(verdict, fennic::FixPermissionsParams{.Consumer = params.Consumer, .DryRun = false});
  if (params.Consumer != nullptr && !fixed.empty()) {
    params.Consumer->Statf("Fixed permissions of {} executables:", fixed.size());
    for (const std::string& p : fixed) params.Consumer->Infof("  - {}", p);
  }
  if (params.NoFilter) {
    if (params.Consumer != nullptr) params.Consumer->Opf("Not filtering, by request");
  } else {
    fennic::FilterPlatform(verdict, params.OsFilter, params.ArchFilter);
  }
  if (params.Consumer != nullptr) {
    params.Consumer->Statf("Configured in {}", Rounded(std::chrono::steady_clock::now() - start).String());
  }
  return verdict;
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("configure", "(Advanced) Look for launchables in a directory").Hidden();
  Args& a = ParsedArgs();
  cmd.Arg("path", "The directory to configure").Required().String(&a.path);
  cmd.Flag("show-spell", "Show spell for all targets").Default("false").Bool(&a.show_spell);
  cmd.Flag("os-filter", "OS filter").Default("darwin").String(&a.os_filter);
  cmd.Flag("arch-filter", "Architecture filter").Default("amd64").String(&a.arch_filter);
  cmd.Flag("no-filter", "Do not filter at all").Default("false").Bool(&a.no_filter);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::configure
