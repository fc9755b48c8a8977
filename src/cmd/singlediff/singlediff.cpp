#include "cmd/singlediff/singlediff.h"

#include "ruruvud/context.h"

namespace cmd::singlediff {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::singlediff
