/*
 * Declares the hidden configure command, gathers its parsed options into the worker's Params and
 * prints the verdict that comes back. The options sit in a static struct that the parser fills and
 * the handler reads.
 */
#include <string>

#include "cmd/configure/configure.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "fennic/fennic.h"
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
  // Declared outside the lambda because it is filled under Must but printed after it.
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

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("configure", "(Advanced) Look for launchables in a directory").Hidden();
  Args& a = ParsedArgs();
  cmd.Arg("path", "The directory to configure").Required().String(&a.path);
  cmd.Flag("show-spell", "Show spell for all targets").Default("false").Bool(&a.show_spell);
  // This default and the next are fixed texts, not taken from the running machine: on a Linux host
  // too, candidates are narrowed to darwin and amd64 unless the flags say otherwise.
  cmd.Flag("os-filter", "OS filter").Default("darwin").String(&a.os_filter);
  cmd.Flag("arch-filter", "Architecture filter").Default("amd64").String(&a.arch_filter);
  cmd.Flag("no-filter", "Do not filter at all").Default("false").Bool(&a.no_filter);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::configure
