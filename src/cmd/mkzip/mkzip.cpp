#include "cmd/mkzip/mkzip.h"

#include "ruruvud/context.h"

namespace cmd::mkzip {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::mkzip
