#include "cmd/login/login.h"

#include "ruruvud/context.h"

namespace cmd::login {

void Register(ruruvud::Context&) {}

}  // namespace cmd::login
