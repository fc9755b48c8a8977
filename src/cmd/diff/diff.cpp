#include "cmd/diff/diff.h"

#include "ruruvud/context.h"

namespace cmd::diff {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::diff
