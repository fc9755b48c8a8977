#include "cmd/probe/probe.h"

#include "ruruvud/context.h"

namespace cmd::probe {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::probe
