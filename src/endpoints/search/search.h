// Search.Games and Search.Users: local matches first, completed by page 1
// of the service's search (local matches only when it cannot be reached).
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::search {

// Enters Search.Games, then Search.Users, once, at start-up.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::search
