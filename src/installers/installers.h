// The installer kinds of this program, registered by the entry package.
//
// Thread safety: Register runs once on the main thread at start-up, before
// any command (see installer.h).
#pragma once

namespace installers {

// Registers naked, archive, nsis, inno, msi and dmg, in that order.
void Register();

}  // namespace installers
