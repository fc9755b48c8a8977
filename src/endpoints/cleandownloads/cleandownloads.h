// The download clean-up request handlers.
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::cleandownloads {

// Enters the family's methods on the router, once, at start-up. Until the
// family lands, each answers -32601 "Method '<name>' not found" after its
// params were decoded and validated.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::cleandownloads
