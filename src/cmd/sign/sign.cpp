#include "cmd/sign/sign.h"

#include "ruruvud/context.h"

namespace cmd::sign {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::sign
