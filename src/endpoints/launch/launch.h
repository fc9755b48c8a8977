// The daemon's "Launch" request: starts an installed game (a cave) from
// its app manifest or its launch-target verdict, through the launcher of
// the chosen strategy.
//
// Thread safety: each request runs on its own thread; the launcher
// registry is only read here.
#pragma once

#include "bolvind/messages/router.h"
#include "bolvind/types_launch.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::launch {

// Enters "Launch" on the router, once, at start-up.
void Register(bolvind::messages::router& r);

// Launches the cave of `params`; returns when the launcher is done (for a
// native game, when it has exited). Throws "cave not found: (%s)", "cave
// %s has no game", RpcError 404 "Could not find install folder (%s)",
// Code 410 (a pick aborted), 499 (agreement refused), 5000 (nothing to
// launch), "picked action %d out of range (%d offered)", "no launcher for
// strategy (%s)", the API-key step's error wrapped "While requesting API
// key", or the launcher's error.
bolvind::LaunchResult Launch(bolvind::RequestContext& rc, const bolvind::LaunchParams& params);

}  // namespace endpoints::launch
