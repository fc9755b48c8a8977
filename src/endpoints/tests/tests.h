// Test.DoubleTwice: a two-way check of the protocol (it calls back into the
// client with Test.Double and reports progress on the way).
//
// Thread safety: registration at start-up; the handler runs concurrently.
#pragma once

namespace bolvind::messages {
class router;
}  // namespace bolvind::messages

namespace endpoints::tests {

void Register(bolvind::messages::router& router);

}  // namespace endpoints::tests
