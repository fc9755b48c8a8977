#include "cmd/auditzip/auditzip.h"

#include "ruruvud/context.h"

namespace cmd::auditzip {

void Register(ruruvud::Context&) {}

}  // namespace cmd::auditzip
