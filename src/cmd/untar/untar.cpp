#include "cmd/untar/untar.h"

#include "ruruvud/context.h"

namespace cmd::untar {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::untar
