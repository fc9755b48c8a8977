#include "cmd/apply2/apply2.h"

#include "ruruvud/context.h"

namespace cmd::apply2 {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::apply2
