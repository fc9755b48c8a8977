// The "msi" kind: installs a Windows Installer package through the hidden
// MSI commands and uninstalls the product its receipt names. Here the MSI
// commands are Windows-only, so both fail with their messages.
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>
#include <vector>

#include "installer/installer.h"
#include "installer/runner.h"

namespace installer::msi {

// The kind, to register under "msi".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

// Whether the results of a failed non-elevated uninstall call for a retry
// with elevation: a "windowsInstallerError" with code 1406, 1721 or 1925
// (each logged with the installer's text).
bool ShouldTryElevated(const Consumer* consumer, const std::vector<Any>& results);

}  // namespace installer::msi
