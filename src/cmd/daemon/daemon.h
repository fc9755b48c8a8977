// The hidden `daemon` command: the JSON-RPC 2.0 daemon a front-end starts.
// It prints one listen notification (secret and addresses) on standard
// output and serves over TCP or HTTP/HTTPS until the router's shutdown.
//
// Thread safety: Register and SetDiagnostics run on the start-up thread.
#pragma once

#include <functional>
#include <string>

namespace database {
class Pool;
}  // namespace database
namespace core {
class Context;
}  // namespace core
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::daemon {

// Starts the diagnostics service on loopback at once and returns its
// address; throws when it cannot start. Handed in by the program's entry
// (the profiling server), so this package does not depend on it.
using DiagnosticsStarter = std::function<std::string()>;
void SetDiagnostics(DiagnosticsStarter start);

// Declares `daemon` on ctx.App and maps its handler. Cannot fail.
void Register(ruruvud::Context& ctx);

// The reusable body: peer node, server, router, listeners, the listen
// notification, serving. Returns when serving stops; throws start-up and
// transport failures. `pool` outlives the call.
void Do(ruruvud::Context& ctx, const core::Context& cancel, database::Pool& pool, const std::string& secret);

}  // namespace cmd::daemon
