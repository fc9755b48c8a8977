// The catalogue requests (the Fetch area) and the helpers other handlers
// share: the lazily fetched game and upload list, and the protocol forms of
// a cave and of an install location.
//
// Thread safety: every function may run on any number of request threads.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "bolvind/messages/router.h"
#include "bolvind/types_caves.h"
#include "bolvind/types_locations.h"
#include "database/models/caves.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace orvane {
class Conn;
}  // namespace orvane
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace endpoints::fetch {

// Enters the fifteen Fetch requests on the router, once, at start-up.
void Register(bolvind::messages::router& r);

// The game (`game_id`: decimal id or UUID text) as Fetch.Game answers it,
// fetched again when the stored copy is stale; null when the service
// answers none. Throws the fetch's error.
std::shared_ptr<vestapi::Game> LazyFetchGame(bolvind::RequestContext& rc, std::string_view game_id);
// The game's uploads in the service's order (not narrowed), fetched again
// when the stored list is stale. Throws the fetch's error.
std::vector<std::shared_ptr<vestapi::Upload>> LazyFetchGameUploads(bolvind::RequestContext& rc,
                                                                   std::string_view game_id);

// The protocol form of a cave whose Game, Upload and Build are loaded
// (models::PreloadCaves); null for a null cave. Throws (a panic) when the
// cave has neither a custom folder nor an install location row.
std::shared_ptr<bolvind::Cave> FormatCave(orvane::Conn& conn, const std::shared_ptr<models::Cave>& cave);
// The location with the installed size of its caves and the free and total
// size of its file system (-1 each, and a warning on `consumer`, when that
// cannot be measured). Throws the database error.
bolvind::InstallLocationSummary FormatInstallLocation(orvane::Conn& conn, const quarn::state::Consumer& consumer,
                                                      const models::InstallLocation& location);

}  // namespace endpoints::fetch
