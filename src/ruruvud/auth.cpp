// API keys and web API clients of the command context: the key from the
// environment, the key file, or a browser login.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "comm/interact.h"
#include "comm/output.h"
#include "core/error.h"
#include "ruruvud/context.h"
#include "ruruvud/login_impl.h"
#include "vestapi/client.h"

namespace ruruvud {

namespace {

constexpr std::string_view kKeyVariable = "VESTORIA_API_KEY";

std::string EnvKey() {
  const char* key = std::getenv(kKeyVariable.data());
  return key != nullptr ? std::string(key) : std::string();
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::shared_ptr<vestapi::Client> Context::NewClient(std::string_view key) const {
  std::shared_ptr<vestapi::Client> client = vestapi::ClientWithKey(std::string(key));
  client->HTTPClient = HTTPClient;
  client->SetServer(APIAddress());
  client->UserAgent = UserAgent();
  return client;
}

std::shared_ptr<vestapi::Client> Context::AuthenticateViaOauth() {
  if (std::string key = EnvKey(); !key.empty()) return NewClient(key);

  if (EnvSet("CI")) {
    comm::Log(" ~~~ ");
    comm::Log("It looks like you're running vestoria-cli on a CI server.");
    comm::Logf("It's strongly recommended to pass credentials via the {} environment variable.", kKeyVariable);
    comm::Logf("See {} for more info.", login::kLoginDocsAddress);
    comm::Log(" ~~~ ");
  }

  std::string key = core::Wrapped("reading key file", [&] { return login::ReadKeyFile(Identity); });
  if (!key.empty()) return NewClient(key);

  if (!IsTerminal()) {
    comm::Logf("Please set {} to your API key, see {} for more info.", kKeyVariable, login::kLoginDocsAddress);
    comm::Die("No credentials and stdin is not a terminal - terminating.");
  }

  const char* manual = std::getenv("VESTORIA_MANUAL_OAUTH");
  login::InteractiveOptions options{
      .web_address = WebAddress(),
      .manual = manual != nullptr && std::strcmp(manual, "1") == 0,
      .terminal_fd = 0,
      .announce = [](std::string_view address) { comm::Login(address); },
  };
  std::unique_ptr<login::LocalServer> server;
  key = login::ObtainKey(options, &server);
  // The callback server keeps answering until the process ends (the
  // exit helper cuts it); the command goes on meanwhile.
  (void)server.release();

  std::shared_ptr<vestapi::Client> client = NewClient(key);
  core::Wrapped("retrieving quarn status", [&] { login::CheckKey(*client); });

  comm::Logf("\nAuthenticated successfully! Saving key in {}...\n", Identity);
  login::WriteKeyFile(Identity, key);
  return client;
}

bool Context::HasSavedCredentials() const {
  if (!EnvKey().empty()) return true;
  struct ::stat st {};
  if (::lstat(Identity.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

namespace login {

void CheckKey(const vestapi::Client& client) {
  vestapi::QuarnStatusResponse status = client.QuarnStatus();
  // A 200 with "success": false is the service's refusal, not a valid key.
  if (!status.Success) throw core::New("the service did not accept the API key");
}

}  // namespace login

}  // namespace ruruvud
