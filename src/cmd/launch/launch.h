// The `launch` command: test-launches, from a terminal, a build fetched
// from a channel into a folder, with the daemon's target rules, as a
// native process whose output goes straight to ours.
//
// Thread safety: one command per process.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::launch {

// Declares `launch <src> [<target>]` and maps its handler. Cannot fail.
void Register(ruruvud::Context& ctx);

// Chooses the target (asking on standard input without one), detects the
// folder's launch targets, applies the app manifest and starts the target,
// waiting for it. Throws RpcError 404 "Could not find install folder (%s)",
// the wrapped API failures, "Picking action: more than one action", "only
// native launch is support for cli launch cmd", "Exit code 0x%x (%d) for
// (%s)" for a non-zero exit within 10 seconds, ...
void Do(ruruvud::Context& ctx, const std::string& src, const std::string& target);

}  // namespace cmd::launch
