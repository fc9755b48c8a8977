#include "cmd/cp/cp.h"

#include "ruruvud/context.h"

namespace cmd::cp {

void Register(ruruvud::Context&) {}

}  // namespace cmd::cp
