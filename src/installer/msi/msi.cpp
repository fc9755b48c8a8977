/*
 * Installs a Windows Installer package and later uninstalls it by the product code held in its
 * receipt. Install reads that code from the package first, then runs the MSI command inside
 * bfs::SaveAngels, which yields the list of files. Uninstall starts this program again as a child,
 * and when the child fails, ShouldTryElevated looks through its results to decide on a second run
 * with --elevate. The manager holds no state between calls.
 */
#include "installer/msi/msi.h"

#include <cassert>

#include "bolvind/errors.h"
#include "cmd/msi/msi.h"
#include "core/io/os_file.h"
#include "core/record/lenient.h"
#include "installer/bfs/bfs.h"
#include "installer/bfs/receipt.h"
#include "quarn/state/consumer.h"

namespace installer::msi {

namespace {

// Exit code of the elevated self-run when elevation was refused.
constexpr int kElevationRefused = 127;

class Msi final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    const Consumer* c = params.Consumer;
    core::io::OsFile& local = AsLocalFile(*params.File);
    bfs::AsymptoticProgress progress = bfs::StartAsymptoticProgress(c);
    // Fails here, before the install folder is touched.
    cmd::msi::MSIInfoResult info = cmd::msi::Info(c, local.Name());
    InstallResult result;
    bfs::SaveAngelsResult angels = bfs::SaveAngels({c, params.InstallFolderPath, params.ReceiptIn}, [&] {
      cmd::msi::Install(c, local.Name(), params.StageFolderPath + "/msi-install-log.txt");
    });
    result.Files = std::move(angels.Files);
    result.MSIProductCode = info.ProductCode;
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeMsi); }

  void Uninstall(const UninstallParams& params) override {
    const Consumer* c = params.Consumer;
    // Both checks come before a child is started, so a receipt without a product code costs no
    // process.
    if (!params.Receipt) throw core::New("Missing receipt, don't know what to uninstall");
    const std::string& code = params.Receipt->MSIProductCode;
    if (code.empty()) throw core::New("Missing product code in receipt, don't know what to uninstall");

    quarn::state::Info(c, "Attempting non-elevated MSI uninstall");
    RunSelfParams run;
    run.Consumer = c;
    run.Args = {"msi-uninstall", code};
    // RunSelf throws when the child prints an error line or cannot be run, so on return the exit
    // code and the results are what is left to judge.
    RunSelfResult res = RunSelf(run);
    if (res.ExitCode == 0 || !ShouldTryElevated(c, res.Results)) return;

    quarn::state::Info(c, "Attempting elevated MSI uninstall");
    run.Args = {"msi-uninstall", code, "--elevate"};
    res = RunSelf(run);
    if (res.ExitCode == 0) return;
    // Told apart from other failures so that the caller gets CodeOperationAborted and not the
    // general message below.
    if (res.ExitCode == kElevationRefused) {
      quarn::state::Error(c, "User or system did not grant elevation privileges");
      throw bolvind::NewError(bolvind::CodeOperationAborted);
    }
    // Errorf is called through the pointer, so a null consumer must be skipped here. An exit code
    // of 1618 is logged as "code 1618, 0x652".
    if (c != nullptr) {
      c->Errorf("Elevated MSI uninstall failed (code {}, 0x{:x}), we're out of options", res.ExitCode, res.ExitCode);
    }
    throw core::New("Elevated MSI uninstallation failed");
  }
};

}  // namespace

bool ShouldTryElevated(const Consumer* c, const std::vector<Any>& results) {
  for (const Any& value : results) {
    const core::record::Value* type = value.Find("type");
    if (type == nullptr || !type->IsString() || type->AsString() != "windowsInstallerError") continue;
    cmd::msi::MSIWindowsInstallerError err;
    if (const core::record::Value* inner = value.Find("value")) {
      core::record::Value data = *inner;
      try {
        core::record::DecodeLenient(data, &err);
      } catch (const core::Error&) {
        // A value that does not decode counts as having no known code, so it cannot stop a later
        // result from matching.
        err = {};
      }
    }
    std::string_view why;
    // The default branch continues the outer loop, not just the switch: after a code such as 1603
    // the next result is tried. The first listed code ends the search, so one result at most is
    // logged.
    switch (err.Code) {
      case 1406: why = "MSI complained about a registry key it needs to write, will retry elevated. Original error: "; break;
      case 1721: why = "MSI complained about a program it needs to run, will retry elevated. Original error: "; break;
      case 1925: why = "MSI complained about elevation, will retry elevated. Original error: "; break;
      default: continue;
    }
    quarn::state::Info(c, why);
    quarn::state::Info(c, err.Text);
    return true;
  }
  return false;
}

std::shared_ptr<Manager> New() { return std::make_shared<Msi>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::msi
