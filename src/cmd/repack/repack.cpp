#include "cmd/repack/repack.h"

#include "ruruvud/context.h"

namespace cmd::repack {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::repack
