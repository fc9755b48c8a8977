// The Oculus requests: a local record of headsets and of what is installed
// on each. Nothing is sent to the service.
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::oculus {

// Enters Oculus.RegisterDevice, Oculus.GetCaves and Oculus.SetCave, once,
// at start-up.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::oculus
