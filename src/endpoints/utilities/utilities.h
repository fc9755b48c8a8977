// Version.Get and the two Network switches (simulated offline mode and the
// bandwidth throttle, both process-wide settings of the HTTP toolkit).
//
// Thread safety: registration at start-up; the handlers run concurrently.
#pragma once

#include <cstdint>

namespace bolvind::messages {
class router;
}  // namespace bolvind::messages

namespace endpoints::utilities {

void Register(bolvind::messages::router& router);

// The throttle limit in bytes per second for `rate` kilobits per second
// (rate x 128, held at the largest 64-bit value instead of overflowing).
int64_t ThrottleLimit(int64_t rate);

}  // namespace endpoints::utilities
