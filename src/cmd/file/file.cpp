#include "cmd/file/file.h"

#include "ruruvud/context.h"

namespace cmd::file {

void Register(ruruvud::Context& ctx) { (void)ctx; }

}  // namespace cmd::file
