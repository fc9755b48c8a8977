#include "cmd/ditto/ditto.h"

#include "ruruvud/context.h"

namespace cmd::ditto {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::ditto
