/*
 * Describes the two result records field by field and gives both package workers a body that
 * throws at once, so a null consumer or an empty path makes no difference.
 */
#include "cmd/msi/msi.h"

#include "core/error.h"
#include "core/record/describe.h"

namespace cmd::msi {

VESTORIA_RECORD(MSIInfoResult) {
  FIELD(ProductCode);
  FIELD(InstallState);
  FIELD(InstallLocation);
}

VESTORIA_RECORD(MSIWindowsInstallerError) {
  FIELD(Code);
  FIELD(Text);
}

MSIInfoResult Info(const quarn::state::Consumer* /*consumer*/, const std::string& /*msi_path*/) {
  throw core::New("msi-info is a windows-only command");
}

void Install(const quarn::state::Consumer* /*consumer*/, const std::string& /*msi_path*/,
             const std::string& /*log_path*/) {
  throw core::New("msi-install is a windows-only command");
}

}  // namespace cmd::msi
