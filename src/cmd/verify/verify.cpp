#include "cmd/verify/verify.h"

#include "ruruvud/context.h"

namespace cmd::verify {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::verify
