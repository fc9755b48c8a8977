// The "dmg" kind: an Apple disk image is mounted read-only through the
// disk-image extractor, its volume copied into the install folder, and its
// licence agreement, when it has one, kept as ".vestoria/sla.txt" there.
//
// Thread safety: stateless; see installer.h.
#pragma once

#include <memory>

#include "installer/installer.h"

namespace installer::dmg {

// The kind, to register under "dmg".
std::shared_ptr<Manager> New();
// Hands New() to RegisterManager; called once by the entry package.
void Register();

}  // namespace installer::dmg
