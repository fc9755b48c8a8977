// The `login` command and its worker: makes sure a usable API key is
// saved, or checks the one that is.
//
// Thread safety: the worker may run a browser login that reads standard
// input; run it from one thread.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::login {

// Declares `login` on ctx.App and maps its handler, which runs Do and ends
// the process through ctx.Must on failure. Cannot fail.
void Register(ruruvud::Context& ctx);

// With saved credentials (ctx.HasSavedCredentials): gets the client for
// them, checks the key with the service, logs "Your local credentials are
// valid!" and the hint on logging in as another account, then the result
// {"status":"success"}. Throws "authenticating with saved credentials: ..."
// or "validating credentials: ..." (also for a reply "success": false).
// Without: the interactive login of ctx.AuthenticateViaOauth, then the same
// result and nothing else; throws "authenticating (no saved credentials):
// ...". The key never appears in output or errors.
void Do(ruruvud::Context& ctx);

}  // namespace cmd::login
