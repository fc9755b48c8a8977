#include "cmd/version/version.h"

#include "ruruvud/context.h"

namespace cmd::version {

void Register(ruruvud::Context&) {}

}  // namespace cmd::version
