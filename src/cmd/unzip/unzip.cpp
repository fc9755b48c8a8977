#include "cmd/unzip/unzip.h"

#include "ruruvud/context.h"

namespace cmd::unzip {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::unzip
