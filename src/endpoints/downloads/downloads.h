// The download-queue request handlers and the download driver.
#pragma once

#include "bolvind/messages/router.h"

namespace endpoints::downloads {

// Enters the Downloads.* requests on the router, once, at start-up.
void Register(bolvind::messages::router& r);

}  // namespace endpoints::downloads
