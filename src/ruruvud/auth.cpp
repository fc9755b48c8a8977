// API keys and web API clients of the command context.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/error.h"
#include "ruruvud/context.h"

namespace ruruvud {

std::shared_ptr<vestapi::Client> Context::NewClient(std::string_view) const {
  throw core::New("making a web API client: the web API client is not available in this build");
}

std::shared_ptr<vestapi::Client> Context::AuthenticateViaOauth() {
  throw core::New("authenticating: the web API client is not available in this build");
}

bool Context::HasSavedCredentials() const {
  const char* key = std::getenv("VESTORIA_API_KEY");
  if (key != nullptr && *key != '\0') return true;
  struct ::stat st {};
  if (::lstat(Identity.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace ruruvud
