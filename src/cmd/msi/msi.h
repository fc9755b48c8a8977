// The hidden Windows Installer commands msi-info, msi-product-info,
// msi-install and msi-uninstall, with the result records they answer in
// where Windows Installer exists (the msi installer kind reads them). Here
// they are declared, so that the command line accepts them, and fail.
//
// Thread safety: the workers touch no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "core/record/record.h"
#include "quarn/state/consumer.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::msi {

// What msi-info and msi-product-info answer.
struct MSIInfoResult {
  std::string ProductCode;      // "productCode"
  std::string InstallState;     // "installState"
  std::string InstallLocation;  // "installLocation"
};
VESTORIA_RECORD_DECL(MSIInfoResult);

// A failure of the Windows Installer, reported by msi-uninstall as a
// result of type "windowsInstallerError".
struct MSIWindowsInstallerError {
  int64_t Code = 0;  // "code": the Windows Installer error number
  std::string Text;  // "text"
};
VESTORIA_RECORD_DECL(MSIWindowsInstallerError);

// Declares the four hidden commands on ctx.App and maps their handlers,
// each of which ends the process through ctx.Must with
// "<command> is a windows-only command". A missing required argument is
// refused by the parser first. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// The package's information. Here: throws "msi-info is a windows-only
// command". `consumer` is borrowed and may be null.
MSIInfoResult Info(const quarn::state::Consumer* consumer, const std::string& msi_path);

// Installs or repairs the package, logging to `log_path`. Here: throws
// "msi-install is a windows-only command".
void Install(const quarn::state::Consumer* consumer, const std::string& msi_path, const std::string& log_path);

}  // namespace cmd::msi
