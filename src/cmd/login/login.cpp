/*
 * Logs the user in, or checks a login that already exists. Without saved credentials a completed
 * OAuth step is enough; with them the service is also asked whether it accepts the key. Both paths
 * end in the same success result, and failures are thrown to Must in the handler.
 */
#include "cmd/login/login.h"

#include <memory>

#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/record/value.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"

namespace cmd::login {

namespace {

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { Do(ctx); });
}

void PrintSuccess() {
  core::record::Value result = core::record::Value::MakeObject();
  result["status"] = "success";
  comm::Result(result);
}

}  // namespace

void Do(ruruvud::Context& ctx) {
  if (!ctx.HasSavedCredentials()) {
    core::Wrapped("authenticating (no saved credentials)", [&] { ctx.AuthenticateViaOauth(); });
    PrintSuccess();
    return;
  }

  // The prefix differs from the one above, so an error tells which path failed. This client is
  // kept for the status request that follows.
  std::shared_ptr<vestapi::Client> client =
      core::Wrapped("authenticating with saved credentials", [&] { return ctx.AuthenticateViaOauth(); });
  core::Wrapped("validating credentials", [&] {
    // Only a refusal matters; a 200 with "success": false is one too.
    if (!client->QuarnStatus().Success) throw core::New("the service did not accept the API key");
  });
  comm::Log("Your local credentials are valid!\n");
  comm::Log(
      "If you want to log in as another account, use the `vestoria-cli logout` command first, or specify a "
      "different credentials path with the `-i` flag.");
  // Reached only after the check has passed, since a refusal throws before anything is printed.
  PrintSuccess();
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("login", "Connect vestoria-cli to your Vestoria account and save credentials locally.");
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::login
