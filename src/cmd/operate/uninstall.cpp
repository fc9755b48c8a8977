/*
 * Removes an installed cave and can finish that work after an interruption. A graceful uninstall
 * first runs the installer's manager; a hard one skips it. Then one transaction swaps the cave's
 * row for a pending record, the folder is wiped, and the record is deleted. If the run stops
 * between the commit and that last step, the record still names the folder, and FinishUninstalls
 * works from it. The order matters: wiping before the commit could leave a cave row whose files
 * are gone.
 */
#include <fmt/format.h>

#include <functional>

#include "bolvind/types_install.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/operate.h"
#include "cmd/operate/safety.h"
#include "cmd/wipe/wipe.h"
#include "core/scope_exit.h"
#include "core/time.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/pool.h"
#include "installer/bfs/crashpoint.h"
#include "installer/bfs/receipt.h"

namespace cmd::operate {

namespace {

// Runs `fn` in one transaction of its own on `conn` (a savepoint, so that
// the mapper's own savepoints nest inside): all of it is stored or, on an
// exception or a kill, none of it.
void InTransaction(database::Conn& conn, const std::function<void()>& fn) {
  // Stays outside the try block: if the savepoint cannot be opened, there is nothing to roll back.
  models::MustExecRaw(conn, "SAVEPOINT uninstall", nullptr);
  try {
    fn();
  } catch (...) {
    try {
      models::ExecRaw(conn, "ROLLBACK TO uninstall", nullptr);
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released as
      // well.
      models::ExecRaw(conn, "RELEASE uninstall", nullptr);
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the first failure is the one to report
    }
    throw;
  }
  models::MustExecRaw(conn, "RELEASE uninstall", nullptr);
}

}  // namespace

void UninstallPerform(const core::Context& /*ctx*/, bolvind::RequestContext& rc, const std::string& cave_id,
                      bool hard, const std::string& keep_download_id) {
  const auto& c = rc.Consumer;
  database::Conn conn = rc.GetConn();
  // Hands the connection back on every way out, exceptions included.
  core::ScopeExit give_back([&rc, &conn] { rc.PutConn(std::move(conn)); });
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
    // A missing or unreadable receipt does not stop the uninstall: the unknown type is looked up
    // instead, and the archive manager takes over when the lookup finds none.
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
      // Progress is ended on failure too. The rethrow leaves before the transaction, so the cave's
      // row survives and the uninstall can be tried again, or run hard to bypass the manager.
      rc.EndProgress();
      throw;
    }
    rc.EndProgress();
    NotifyTaskSucceeded(rc, "uninstall", nullptr);
  } else {
    c.Opf("Performing hard uninstall for ({})", cave->ID);
  }

  // Taken before the row goes: the location was preloaded with the cave.
  const std::string folder = cave->GetInstallFolder(conn);
  c.Info("Deleting cave...");
  InTransaction(conn, [&] {
    cave->Delete(conn);
    c.Info("Clearing out downloads...");
    models::DiscardDownloadsByCaveID(conn, cave->ID, keep_download_id);
    // The record carries all that FinishUninstalls needs once the cave's row is gone: the folder
    // to wipe and the download to mark finished.
    models::PendingUninstall pending{
        .ID = cave->ID, .InstallFolder = folder, .DownloadID = keep_download_id, .StartedAt = core::Time::Now()};
    models::MustSave(conn, &pending);
    installer::bfs::CrashPoint("uninstall");
  });
  installer::bfs::CrashPoint("uninstalled");

  c.Info("Wiping install folder...");
  // A refused folder is never wiped, so nothing is left pending for it; a
  // failed wipe is tried once more at the next start.
  bool done = true;
  try {
    SafeWipe(&c, rc, folder);
  } catch (...) {
    // The failure is logged and not rethrown, since the cave is already deleted in the database;
    // the pending record stays behind for FinishUninstalls.
    done = false;
    c.Warnf("While wiping install folder: {:+}", core::FromCurrentException());
  }
  if (done) {
    installer::bfs::CrashPoint("wiped");
    models::DeletePendingUninstall(conn, cave->ID);
  }
}

void FinishUninstalls(database::Conn& conn, const quarn::state::Consumer* consumer) {
  for (const auto& pending : models::AllPendingUninstalls(conn)) {
    quarn::state::Infof(consumer, "Finishing the uninstall of cave ({}): wiping ({})", pending->ID,
                        pending->InstallFolder);
    try {
      // The folder comes from a stored row, so it is checked again before wiping, with the
      // locations read on the caller's connection.
      if (auto reason = ProtectedReason(conn, pending->InstallFolder); !reason.empty()) {
        quarn::state::Warnf(consumer, "Refusing to remove ({}): {}", pending->InstallFolder, reason);
      } else {
        cmd::wipe::Do(consumer, pending->InstallFolder);
      }
    } catch (...) {
      quarn::state::Warnf(consumer, "While finishing the uninstall of cave ({}): {}", pending->ID,
                          core::FromCurrentException().Message());
    }
    if (!pending->DownloadID.empty()) {
      // A download that no longer exists or already has a finish time is left as it is.
      if (auto d = models::DownloadByID(conn, pending->DownloadID); d && !d->FinishedAt) {
        d->FinishedAt = core::Time::Now().UTC();
        d->Save(conn);
      }
    }
    // Reached whether the wipe succeeded, was refused or threw, so a folder that cannot be removed
    // is not tried again on later calls. A database error while saving the download leaves the
    // function earlier and keeps the record.
    models::DeletePendingUninstall(conn, pending->ID);
  }
}

}  // namespace cmd::operate
