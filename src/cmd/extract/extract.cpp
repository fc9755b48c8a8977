#include "cmd/extract/extract.h"

#include "ruruvud/context.h"

namespace cmd::extract {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::extract
