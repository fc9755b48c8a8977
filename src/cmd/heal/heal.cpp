#include "cmd/heal/heal.h"

#include "ruruvud/context.h"

namespace cmd::heal {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::heal
