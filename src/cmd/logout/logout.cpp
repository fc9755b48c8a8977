#include "cmd/logout/logout.h"

#include "ruruvud/context.h"

namespace cmd::logout {

void Register(ruruvud::Context&) {}

}  // namespace cmd::logout
