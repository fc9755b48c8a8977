#include "cmd/mkprotozip/mkprotozip.h"

#include "ruruvud/context.h"

namespace cmd::mkprotozip {

void Register(ruruvud::Context&) {}

}  // namespace cmd::mkprotozip
