// The profile requests: login with an API key, the stored profiles, and the
// small per-profile text settings.
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::profile {

// Enters Profile.List, Profile.LoginWithAPIKey, Profile.Forget,
// Profile.Data.Put and Profile.Data.Get, once, at start-up.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::profile
