#include "cmd/unsz/unsz.h"

#include "ruruvud/context.h"

namespace cmd::unsz {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::unsz
