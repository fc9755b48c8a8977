/*
 * Fills the installer registry by calling each kind's own Register; calling it again puts these
 * kinds back over others registered under their names.
 */
#include "installers/installers.h"

#include "installer/archive/archive.h"
#include "installer/dmg/dmg.h"
#include "installer/inno/inno.h"
#include "installer/msi/msi.h"
#include "installer/naked/naked.h"
#include "installer/nsis/nsis.h"

namespace installers {

void Register() {
  installer::naked::Register();
  installer::archive::Register();
  installer::nsis::Register();
  installer::inno::Register();
  installer::msi::Register();
  installer::dmg::Register();
}

}  // namespace installers
