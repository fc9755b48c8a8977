// The "archive" kind: the install source is extracted into the install
// folder, resumably, with its checkpoint "install-state.dat" in the staging
// folder (kept only when the install is cancelled).
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>

#include "installer/installer.h"

namespace installer::archive {

// The kind, to register under "archive".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

}  // namespace installer::archive
