// The P2P requests: start and stop the peer node, switch its transfers,
// ping its peers. Node errors pass through unchanged.
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::p2p {

// Enters P2P.Enable, P2P.Disable, P2P.EnableTransfers, P2P.DisableTransfers
// and P2P.Ping, once, at start-up.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::p2p
