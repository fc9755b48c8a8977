/*
 * Probes one PE file and prints the result as indented JSON. Register gives the parser the address
 * of a function-local static path, and Do reads it when the command runs, so both must go through
 * ParsedPath.
 */
#include "cmd/exeprops/exeprops.h"

#include <memory>
#include <string>

#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/record/json.h"
#include "cormil/cormil.h"
#include "quarn/eos/eos.h"
#include "ruruvud/context.h"

namespace cmd::exeprops {

namespace {

std::string& ParsedPath() {
  static std::string path;
  return path;
}

void Do(ruruvud::Context& ctx) {
  ctx.Must([] {
    quarn::state::Consumer consumer = comm::NewStateConsumer();
    std::unique_ptr<core::io::File> file = quarn::eos::Open(ParsedPath(), {quarn::eos::WithConsumer(consumer)});
    // Declared after the file pointer, so it is destroyed first and still finds the file object
    // alive, also when the probe throws.
    core::io::CloseOnExit closer(file.get());
    cormil::ProbeParams params{.Consumer = consumer, .Strict = false};
    cormil::PeInfo info = cormil::Probe(*file, &params);
    comm::ResultOrPrint(info, [&] {
      comm::Log(core::record::ToJSON(info, core::record::WriteOptions::Indented("  ")));
    });
  });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("exeprops", "(Advanced) Gives information about an .exe file").Hidden();
  cmd.Arg("path", "The exe to analyze").Required().String(&ParsedPath());
  ctx.Register(cmd, &Do);
}

}  // namespace cmd::exeprops
