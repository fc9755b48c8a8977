// The "naked" kind: the install source is placed into the install folder
// unchanged (a PDF, a ROM, a lone executable ...).
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>

#include "installer/installer.h"

namespace installer::naked {

// The kind, to register under "naked".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

}  // namespace installer::naked
