#include "cmd/apply/apply.h"

#include "ruruvud/context.h"

namespace cmd::apply {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::apply
