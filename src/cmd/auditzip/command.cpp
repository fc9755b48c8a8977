/*
 * Declares the auditzip command and connects its handler to the audit worker, running it under
 * Must with a state consumer made for the call. Option values travel from the parser to the
 * handler through one static struct.
 */
#include "cmd/auditzip/auditzip.h"
#include "cmd/mkprotozip/mkprotozip.h"
#include "comm/consumer.h"
#include "core/cli/app.h"
#include "ruruvud/context.h"

namespace cmd::auditzip {

namespace {

struct Args {
  std::string file;
  bool upstream = false;
};

Args& ParsedArgs() {
  // A function-local static outlives Register, so the addresses given to the parser there stay
  // valid.
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { Do(consumer, ParsedArgs().file, ParsedArgs().upstream); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("auditzip", "Audit a zip file for common errors");
  cmd.Arg("file", ".zip file to audit").Required().String(&ParsedArgs().file);
  cmd.Flag("upstream", "Use upstream zip implementation (store and deflate through zlib)")
      .Bool(&ParsedArgs().upstream);
  ctx.Register(cmd, &DoCommand);
  // The package declares its test-archive maker beside the audit.
  cmd::mkprotozip::Register(ctx);
}

}  // namespace cmd::auditzip
