// Settings of the Windows sandbox user. No Linux runner reads them; they
// travel with the runner's parameters so every platform sees the same record.
//
// Thread safety: a value type.
#pragma once

#include <string>

namespace senka {

struct Settings {
  // The registry key under which the sandbox user's credentials are kept.
  std::string CredentialsRegistryKey;
};

// The key every build uses: SOFTWARE, tovik and Sandbox joined by single
// backslashes.
inline constexpr const char* kCredentialsRegistryKey = "SOFTWARE\\tovik\\Sandbox";

}  // namespace senka
