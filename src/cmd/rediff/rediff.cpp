#include "cmd/rediff/rediff.h"

#include "ruruvud/context.h"

namespace cmd::rediff {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::rediff
