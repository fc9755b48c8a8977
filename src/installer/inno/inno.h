// The "inno" kind: runs an Inno Setup installer into the install folder,
// keeping the user's files across it (bfs::SaveAngels), and its uninstaller
// on uninstall. Here no Windows program can run, so both fail with the
// runner's refusal.
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>
#include <string>

#include "installer/installer.h"

namespace installer::inno {

// The kind, to register under "inno".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

// What an Inno Setup exit code means ("Unknown error (exit code %d)" for
// codes outside 1 to 8).
std::string MessageForExitCode(int code);

}  // namespace installer::inno
