#include "cmd/which/which.h"

#include "ruruvud/context.h"

namespace cmd::which {

void Register(ruruvud::Context&) {}

}  // namespace cmd::which
