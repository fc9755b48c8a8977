// The "nsis" kind: runs a Nullsoft installer (elevated) into the install
// folder, keeping the user's files across it (bfs::SaveAngels), and its
// uninstaller on uninstall. Here elevation does not exist, so both fail
// with "elevate is a not supported on linux".
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace installer::nsis {

// The kind, to register under "nsis".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

// NSIS takes a folder as the rest of its command line, so a path holding
// spaces is split at every single space, `prefix` before the first piece:
// ("/D=", "C:\Games\My Game") gives "/D=C:\Games\My" and "Game"; an empty
// path gives the prefix alone.
std::vector<std::string> GetSeriouslyMisdesignedNsisPathArguments(const std::string& prefix,
                                                                  const std::string& path);

}  // namespace installer::nsis
