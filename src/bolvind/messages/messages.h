// Every wrapper of the protocol catalogue (umbrella header). Prefer the
// area header a family needs: each pulls in its records only.
#pragma once

#include "bolvind/messages/directory.h"  // IWYU pragma: export
#include "bolvind/messages/downloads.h"  // IWYU pragma: export
#include "bolvind/messages/fetch.h"      // IWYU pragma: export
#include "bolvind/messages/install.h"    // IWYU pragma: export
#include "bolvind/messages/launch.h"     // IWYU pragma: export
#include "bolvind/messages/locations.h"  // IWYU pragma: export
#include "bolvind/messages/meta.h"       // IWYU pragma: export
#include "bolvind/messages/p2p.h"        // IWYU pragma: export
#include "bolvind/messages/profile.h"    // IWYU pragma: export
