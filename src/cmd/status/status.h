// The `status` command: the games an account develops, or the release
// channels of one project with their head and pending builds. It only reads
// from the service and prints; the tables go straight to standard output in
// every output mode.
//
// Thread safety: Do runs on the caller's thread; the handler's version check
// runs beside it and may print anywhere in its output.
#pragma once

#include <string>
#include <string_view>

#include "comm/table.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace vestapi {
struct Build;
struct ListChannelsResponse;
}  // namespace vestapi

namespace cmd::status {

// Declares `status` on ctx.App; its handler starts the version check without
// waiting for it, runs Do and ends the process through ctx.Must on failure.
void Register(ruruvud::Context& ctx);

// Without a target: allDevelopedGames. With one ("user/game" or
// "user/game:channel", lower-cased): the table of the project's channels
// (CHANNEL, UPLOAD, BUILD, VERSION), sorted by name and filtered by the
// channel when one is given, or the info line "No channel %s found for %s"
// when none is shown. Throws core::Error wrapped "parsing spec <target>",
// "authenticating" or "listing channels".
void Do(ruruvud::Context& ctx, std::string_view target);

// The developed games as a table (SLUG, ID, UUID) sorted by title; "No
// developed games" first when the reply has no list. Throws core::Error
// wrapped "authenticating" or "listing profile games".
void allDevelopedGames(ruruvud::Context& ctx);

// The BUILD cell of a build: "<StatSign> #id" when completed, "<OpSign> #id"
// when processing, "  #id (state)" otherwise, then " (from #parent)" unless
// the parent is -1.
std::string buildState(const vestapi::Build& build);

// The channel table of `status`, and of `push` and `launch` when they ask
// for a channel (CHANNEL, UPLOAD, BUILD, VERSION): one row per channel in
// name order, with its upload ("#id", empty when the reply has none), its
// head build (buildState, or "No builds yet") and the VERSION of a
// completed head; then a row of just the pending build, when there is one.
// With `only` set, the channel of that name alone. No rows when no channel
// is shown.
comm::Table ChannelTable(const vestapi::ListChannelsResponse& reply, std::string_view only = {});

}  // namespace cmd::status
