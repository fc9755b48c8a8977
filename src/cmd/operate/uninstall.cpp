#include <fmt/format.h>

#include "bolvind/types_install.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/operate.h"
#include "cmd/operate/safety.h"
#include "database/models/caves.h"
#include "installer/bfs/receipt.h"

namespace cmd::operate {

void UninstallPerform(const core::Context& /*ctx*/, bolvind::RequestContext& rc, const std::string& cave_id,
                      bool hard, const std::string& keep_download_id) {
  const auto& c = rc.Consumer;
  database::Conn conn = rc.GetConn();
  struct GiveBack {
    bolvind::RequestContext& rc;
    database::Conn& conn;
    ~GiveBack() { rc.PutConn(std::move(conn)); }
  } give_back{rc, conn};
  auto cave = ValidateCave(rc, cave_id);

  if (!hard) {
    c.Opf("Performing graceful uninstall for ({})", cave->ID);
    std::string folder = cave->GetInstallFolder(conn);
    std::shared_ptr<installer::bfs::Receipt> receipt;
    try {
      receipt = installer::bfs::ReadReceipt(folder);
    } catch (const core::Error& e) {
      c.Warnf("Could not read receipt: {}", e.Message());
    }
    std::string name = receipt && !receipt->InstallerName.empty() ? receipt->InstallerName
                                                                  : std::string(installer::InstallerTypeUnknown);
    c.Infof("Will use installer ({})", name);
    auto* manager = installer::GetManager(name);
    if (!manager) {
      c.Warnf("No manager for installer ({})", name);
      c.Info("Falling back to archive");
      manager = installer::GetManager(installer::InstallerTypeArchive);
      if (!manager) throw core::New("archive install manager not found, can't uninstall");
    }
    NotifyTaskStarted(rc, bolvind::kTaskReasonUninstall, "uninstall", nullptr, 0);
    c.Info("Running uninstall manager...");
    rc.StartProgress();
    try {
      manager->Uninstall({.InstallFolderPath = folder, .Consumer = &c, .Receipt = receipt});
    } catch (...) {
      rc.EndProgress();
      throw;
    }
    rc.EndProgress();
    NotifyTaskSucceeded(rc, "uninstall", nullptr);
  } else {
    c.Opf("Performing hard uninstall for ({})", cave->ID);
  }

  c.Info("Deleting cave...");
  cave->Delete(conn);
  c.Info("Clearing out downloads...");
  models::DiscardDownloadsByCaveID(conn, cave->ID, keep_download_id);

  c.Info("Wiping install folder...");
  try {
    std::string folder = cave->GetInstallFolder(conn);
    SafeWipe(&c, rc, folder);
  } catch (...) {
    c.Warnf("While wiping install folder: {:+}", core::FromCurrentException());
  }
}

}  // namespace cmd::operate
