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
    try {
      ctx.AuthenticateViaOauth();
    } catch (const core::Error& err) {
      throw core::Wrap(err, "authenticating (no saved credentials)");
    }
    PrintSuccess();
    return;
  }

  std::shared_ptr<vestapi::Client> client;
  try {
    client = ctx.AuthenticateViaOauth();
  } catch (const core::Error& err) {
    throw core::Wrap(err, "authenticating with saved credentials");
  }
  try {
    // Only a refusal matters; a 200 with "success": false is one too.
    if (!client->QuarnStatus().Success) throw core::New("the service did not accept the API key");
  } catch (const core::Error& err) {
    throw core::Wrap(err, "validating credentials");
  }
  comm::Log("Your local credentials are valid!\n");
  comm::Log(
      "If you want to log in as another account, use the `vestoria-cli logout` command first, or specify a "
      "different credentials path with the `-i` flag.");
  PrintSuccess();
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("login", "Connect vestoria-cli to your Vestoria account and save credentials locally.");
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::login
