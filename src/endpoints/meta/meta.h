// The Meta requests: Meta.Authenticate (answered by the TCP gate; here only
// over HTTP), Meta.Flow (ties the daemon's life to the caller's call) and
// Meta.Shutdown.
//
// Thread safety: registration at start-up; the handlers run concurrently.
#pragma once

namespace bolvind::messages {
class router;
}  // namespace bolvind::messages

namespace endpoints::meta {

void Register(bolvind::messages::router& router);

}  // namespace endpoints::meta
