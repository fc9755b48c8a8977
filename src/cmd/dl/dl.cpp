#include "cmd/dl/dl.h"

#include "ruruvud/context.h"

namespace cmd::dl {

void Register(ruruvud::Context&) {}

}  // namespace cmd::dl
