/*
 * Takes a staged install from its saved context to a committed one. InstallPerform loads the
 * context and hands InstallWork's closure to InstallPrepare, whose result tells the closure
 * whether to copy from a peer, heal, upgrade or run an installer kind. Steps share the operation
 * context and the install subcontext, which is saved after costly steps so that a rerun over the
 * same staging folder can skip them. The staging folder is retired only after the work and the
 * commit gate have passed; a failure before that leaves it for the next run.
 */
#include <dirent.h>
#include <fmt/format.h>

#include "bolvind/errors.h"
#include "bolvind/types_install.h"
#include "cmd/operate/access.h"
#include "cmd/operate/downloadextractor/downloadextractor.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/operate.h"
#include "cmd/operate/safety.h"
#include "cmd/wipe/wipe.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "database/models/caves.h"
#include "installer/bfs/crashpoint.h"
#include "installer/bfs/receipt.h"
#include "p2p/p2p.h"
#include "quarn/eos/eos.h"
#include "vestapi/builds.h"
#include "vestapi/client.h"

namespace cmd::operate {

void ThrowIfCancelled(const core::Context& ctx) {
  if (ctx.Err()) throw bolvind::NewError(bolvind::CodeOperationCancelled);
}

// A false answer from Sleep is taken as a cancelled context and becomes the same error
// ThrowIfCancelled gives, so a waiting caller needs no check of its own.
void SleepOrCancel(const core::Context& ctx, core::Duration d) {
  if (!ctx.GetClock().Sleep(ctx, d)) throw bolvind::NewError(bolvind::CodeOperationCancelled);
}

// With null `params` the game, upload and build stay unset in the notification.
void NotifyTaskStarted(bolvind::RequestContext& rc, std::string_view reason, std::string_view type,
                       const InstallParams* params, int64_t total_size) {
  bolvind::TaskStartedNotification n;
  n.Reason = reason;
  n.Type = type;
  if (params) {
    n.Game = params->Game;
    n.Upload = params->Upload;
    n.Build = params->Build;
  }
  n.TotalSize = total_size;
  rc.Notify("TaskStarted", core::record::Value::FromRecord(n));
}

// Steps that finish without an install to report, such as the download and the copy, pass a null
// `result`, and InstallResult then stays unset.
void NotifyTaskSucceeded(bolvind::RequestContext& rc, std::string_view type, const CommitInstallParams* result) {
  bolvind::TaskSucceededNotification n;
  n.Type = type;
  if (result) {
    n.InstallResult = std::make_shared<bolvind::InstallResult>();
    n.InstallResult->Game = result->Game;
    n.InstallResult->Upload = result->Upload;
    n.InstallResult->Build = result->Build;
  }
  rc.Notify("TaskSucceeded", core::record::Value::FromRecord(n));
}

// Empties the folder entry by entry and keeps the folder itself. A protected folder is left
// untouched with only a warning, so a normal return does not prove that the folder is empty.
void CleanUp(bolvind::RequestContext& rc, const std::string& folder) {
  if (auto reason = ProtectedReason(&rc, folder); !reason.empty()) {
    rc.Consumer.Warnf("Refusing to empty ({}): {}", folder, reason);
    return;
  }
  for (const auto& name : core::io::ReadDirNames(folder)) cmd::wipe::Do(nullptr, core::io::JoinPath(folder, name));
}

namespace {

// A name from the source (a server's file name) as one safe path element.
std::string LocalName(std::string_view name) {
  std::string base(core::io::BaseName(name));
  // These names would point at the parent folder or at no file at all once joined to a stage path.
  // So "dir/setup.exe" becomes "setup.exe", while ".." becomes the fixed name.
  if (base.empty() || base == "." || base == ".." || base == "/") return "install-source.bin";
  return base;
}

}  // namespace

// Gives an installer kind that cannot work from a remote source a file on disk, and returns that
// file opened. The local path is derived from the source's name on each run, so reuse after a
// restart relies on the source reporting the same name.
std::shared_ptr<core::io::File> DoForceLocal(core::io::File& source, OperationContext& oc, MetaSubcontext& meta,
                                             InstallSubcontext& install) {
  auto& rc = oc.RC();
  auto info = source.Stat();
  std::string local = core::io::JoinPath(core::io::JoinPath(oc.StageFolder(), "install-source"), LocalName(info.Name()));
  if (install.Data.IsAvailableLocally) {
    rc.Consumer.Info("Install source needs to be available locally, re-using previously-downloaded file");
  } else {
    rc.Consumer.Info("Install source needs to be available locally, copying to disk...");
    core::Wrapped("downloading install source", [&] {
      NotifyTaskStarted(rc, bolvind::kTaskReasonInstall, "download", &meta.Data, info.Size());
      rc.StartProgress();
      try {
        downloadextractor::DownloadInstallSource(&oc.Consumer(), oc.StageFolder(), oc.Ctx(), source, local);
      } catch (...) {
        // Progress was started above and has to be ended on the failing path too, before the error
        // travels on through Wrapped.
        rc.EndProgress();
        throw;
      }
      rc.EndProgress();
      oc.Consumer().Progress(0);
      NotifyTaskSucceeded(rc, "download", nullptr);
    });
    // Set and saved only once the download has returned, so a run cut off halfway calls
    // DownloadInstallSource again instead of opening a partial file.
    install.Data.IsAvailableLocally = true;
    oc.Save(install);
  }
  return std::shared_ptr<core::io::File>(
      quarn::eos::Open(local, {quarn::eos::WithConsumer(rc.Consumer), quarn::eos::WithHTTPClient(rc.HTTPClient)}));
}

namespace {

// One install attempt through a kind.
installer::InstallResult Attempt(OperationContext& oc, installer::Manager& manager, installer::InstallParams& ip,
                                 MetaSubcontext& meta, int64_t total_size) {
  auto& rc = oc.RC();
  // Checked before the notification, so a cancelled run announces no install task.
  ThrowIfCancelled(oc.Ctx());
  NotifyTaskStarted(rc, bolvind::kTaskReasonInstall, "install", &meta.Data, total_size);
  rc.StartProgress();
  // Runs whether Install returns or throws, and closes ip.File both times. A further attempt with
  // the same `ip` therefore needs a newly opened File first, which the local retry and the nested
  // step both assign.
  core::ScopeExit close([&rc, &ip] {
    rc.EndProgress();
    try {
      if (ip.File) ip.File->Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the kind may have closed it already
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  });
  return manager.Install(ip);
}

// A single installed file that is itself a Windows installer is installed
// in turn. Updates `info_in_use` and `result` when it ran.
void NestedStep(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
                installer::InstallParams& ip, const std::string& rel, const std::string& full,
                std::shared_ptr<installer::InstallerInfo>& info_in_use,
                std::shared_ptr<installer::InstallResult>& result) {
  const auto& c = oc.Consumer();
  auto& state = install.Data;
  std::shared_ptr<installer::InstallerInfo> nested;
  // On a rerun the file may already have been moved out of the install folder, where probing it
  // would fail, so the saved info is used instead.
  if (state.SecondInstallerInfo) {
    c.Info("Using cached second installer info");
    nested = state.SecondInstallerInfo;
  } else {
    c.Infof("Probing ({})...", rel);
    auto f = quarn::eos::Open(full, {quarn::eos::WithConsumer(c)});
    try {
      nested = std::make_shared<installer::InstallerInfo>(installer::GetInstallerInfo(&c, *f));
    } catch (const core::Error& e) {
      // A file that is no known installer is not an error: `info_in_use` and `result` keep the
      // values of the first install. Nothing is saved here, so a rerun probes again.
      c.Infof("Could not determine installer info for single file, skipping: {}", e.Message());
      return;
    }
    f->Close();
    // Saved before the type is checked and before the file is moved. A rerun thus skips the probe
    // for an ignored type as well, and still knows the type after the move.
    state.SecondInstallerInfo = nested;
    oc.Save(install);
  }
  if (!installer::IsWindowsInstaller(nested->Type)) {
    c.Infof("Installer type is ({}), ignoring", nested->Type);
    return;
  }
  c.Infof("Will use nested installer ({})", nested->Type);
  info_in_use = nested;
  auto* manager = installer::GetManager(nested->Type);
  if (!manager) throw core::Errorf("Don't know how to install ({}) packages", nested->Type);

  std::string nested_path =
      core::io::JoinPath(core::io::JoinPath(oc.StageFolder(), "nested-install-source"), LocalName(rel));
  // The file's presence at the nested path is the only record that the move was done. After a
  // restart it is found there and used directly, without looking at `full` again.
  bool there = true;
  try {
    core::io::Stat(nested_path);
  } catch (const core::Error&) {
    there = false;
  }
  if (!there) {
    c.Infof("Moving ({}) to ({}) for nested install", full, nested_path);
    core::io::MkdirAll(core::io::DirName(nested_path), 0755);
    // Clears whatever may remain at the target, since any Stat failure, not just an absent file,
    // leads here.
    cmd::wipe::Do(nullptr, nested_path);
    if (::rename(full.c_str(), nested_path.c_str()) != 0) throw core::ErrnoError("rename", full);
  } else {
    c.Infof("Using ({}) for nested install", nested_path);
  }
  // Replaces the outer source, which the first attempt closed or which was never used when the
  // first result came from the saved state.
  ip.File = std::shared_ptr<core::io::File>(quarn::eos::Open(nested_path, {quarn::eos::WithConsumer(c)}));
  int64_t size = ip.File->Stat().Size();
  c.Info("Invoking nested install manager, let's go!");
  // Assigned only if the nested install succeeds. It is not saved in the install state, so a run
  // cut off before the commit invokes the nested installer again from the moved file.
  result = std::make_shared<installer::InstallResult>(Attempt(oc, *manager, ip, meta, size));
}

// True when the download's install folder holds a receipt, and its cave a
// row, that both name the download's upload and build (none for uploads
// without builds): what a commit leaves behind. A run cut off while it
// retired the staging folder (the context goes first) left just that.
bool CommittedBefore(OperationContext& oc, const std::string& download_id) {
  std::shared_ptr<models::Download> download;
  std::shared_ptr<models::Cave> cave;
  oc.RC().WithConn([&](database::Conn& conn) {
    download = models::DownloadByID(conn, download_id);
    if (download && !download->CaveID.empty()) cave = models::CaveByID(conn, download->CaveID);
  });
  // An upload id of 0 identifies nothing, so comparing it with the receipt would prove nothing.
  // Answering false makes InstallPerform fail with its corrupted download error rather than report
  // success.
  if (!download || !cave || download->UploadID == 0 || download->InstallFolder.empty()) return false;
  std::shared_ptr<installer::bfs::Receipt> receipt;
  try {
    receipt = installer::bfs::ReadReceipt(download->InstallFolder);
  } catch (const core::Error& e) {
    oc.Consumer().Warnf("No staging context, and the receipt cannot be read: {}", e.Message());
    return false;
  }
  if (!receipt || !receipt->Upload) return false;
  // A receipt without a build counts as build 0. A download with upload 7 and build 0 thus matches
  // a receipt naming upload 7 alone, but not one naming upload 7 and build 12.
  const int64_t build_id = receipt->Build ? receipt->Build->ID : 0;
  if (receipt->Upload->ID != download->UploadID || build_id != download->BuildID) return false;
  if (cave->UploadID != download->UploadID || cave->BuildID != download->BuildID) return false;
  oc.Consumer().Infof("No staging context, but the receipt in ({}) and cave {} name upload {} build {}: "
                      "the install was committed already",
                      download->InstallFolder, cave->ID, download->UploadID, download->BuildID);
  return true;
}

}  // namespace

// The closure holds `oc`, `meta` and `install` by reference, so they must outlive each run of it;
// the two strings are copied. It runs once a strategy is known and ends in Heal, Upgrade, a new
// InstallPrepare or CommitInstall.
InstallTask InstallWork(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
                        const std::string& download_id, const std::string& staging_folder) {
  return [&oc, &meta, &install, download_id, staging_folder](InstallPrepareResult& res) {
    auto& rc = oc.RC();
    const auto& c = oc.Consumer();
    auto& params = meta.Data;
    auto& state = install.Data;

    if (!params.NoCave) {
      rc.WithConn([&](database::Conn& conn) {
        auto cave = models::CaveByID(conn, params.CaveID);
        // A first install has no row yet, so one is built in memory from the staged ids. It is
        // only placed in the operation context here, not written to the database.
        if (!cave) {
          cave = std::make_shared<models::Cave>();
          cave->ID = params.CaveID;
          cave->InstallFolderName = params.InstallFolderName;
          cave->InstallLocationID = params.InstallLocationID;
        }
        oc.cave = cave;
      });
    }

    if (res.Strategy == Strategy::kCopy) {
      c.Info("proceeding with a copy");
      NotifyTaskStarted(rc, bolvind::kTaskReasonInstall, "copy", &params, 0);
      rc.StartProgressWithTotalBytes(params.Upload ? params.Upload->Size : 0);
      // The error is held instead of thrown so that progress ends first; what to do about it is
      // decided below.
      std::optional<core::Error> copy_err;
      try {
        rc.P2PNode->CopyBuild(rc.Ctx, rc.Consumer, params.Build->ID, params.InstallFolder);
      } catch (const core::Error& e) {
        copy_err = e;
      }
      rc.EndProgress();
      NotifyTaskSucceeded(rc, "copy", nullptr);
      if (copy_err) {
        // The root cause is compared because the error may arrive wrapped. Only a build that no
        // peer has leads to asking the server.
        if (core::RootCause(*copy_err).SameAs(p2p::ErrBuildNotFound())) {
          bool from_server = false;
          try {
            from_server = rc.Client(params.Access->APIKey)->DownloadFromServer({.BuildID = params.Build->ID}).FromServer;
          } catch (const core::Error&) {
            // A failed request counts as a no, so the install ends as busy below instead of
            // switching source on a guess.
            from_server = false;
          }
          if (from_server) {
            c.Infof("actually, the game doens't appear to be present amongst peers: {}", "<nil>");
            try {
              // Removes what the failed copy may have left, so that the server install does not
              // start on top of partial files.
              CleanUp(rc, params.InstallFolder);
            } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): as good as it gets before the retry
            }
            // Passes false where InstallPerform passes the negated FromServer mark, so the retry
            // is prepared like a download already marked to come from the server.
            return InstallPrepare(oc, meta, install, true, false,
                                  InstallWork(oc, meta, install, download_id, staging_folder));
          }
          c.Info("server says it will be present, waiting");
        }
        // Reached for each other copy error, and for an absent build the server does not offer.
        // The caller sees one busy error in place of the original.
        throw p2p::ErrPresentBusy();
      }
      // What the peer sent is healed to the exact build, on this run and on
      // any later one until a heal finishes (a receipt that cannot be read
      // included: the retry heals from the archive instead of copying again).
      state.CopiedFromPeer = true;
      oc.Save(install);
      auto receipt = installer::bfs::ReadReceipt(params.InstallFolder);
      // InstallPerform reads this mark on a later run and passes it on to InstallPrepare. It is
      // set only after the copy flag is saved, so a marked download already carries the need to
      // heal.
      rc.WithConn([&](database::Conn& conn) { models::SetDownloadFromServer(conn, download_id); });
      return Heal(oc, meta, install, receipt);
    }

    // Marked before any files are changed by the strategies below, so a rerun after a cut-off sees
    // the mark as well.
    rc.WithConn([&](database::Conn& conn) { models::SetDownloadFromServer(conn, download_id); });
    // Heal and Upgrade return directly, so the installer steps and the CommitInstall call below
    // serve only the remaining strategy.
    if (res.Strategy == Strategy::kHeal) return Heal(oc, meta, install, res.ReceiptIn);
    if (res.Strategy == Strategy::kUpgrade) return Upgrade(oc, meta, install);

    auto stat = res.File->Stat();
    c.Infof("Will use installer {}", state.InstallerInfo->Type);
    auto* manager = installer::GetManager(state.InstallerInfo->Type);
    if (!manager) throw core::Errorf("No manager for installer {}", state.InstallerInfo->Type);

    installer::InstallParams ip;
    ip.File = res.File;
    ip.ReceiptIn = res.ReceiptIn;
    ip.StageFolderPath = oc.StageFolder();
    ip.InstallFolderPath = params.InstallFolder;
    ip.Consumer = &c;
    ip.InstallerInfo = state.InstallerInfo;
    ip.Context = oc.Ctx();

    std::shared_ptr<installer::InstallResult> result;
    // A run stopped during the nested step resumes here with the saved file list and does not
    // repeat the first install.
    if (state.FirstInstallResult) {
      c.Infof("First install already completed ({} files)", state.FirstInstallResult->Files.size());
      result = state.FirstInstallResult;
    } else {
      try {
        result = std::make_shared<installer::InstallResult>(Attempt(oc, *manager, ip, meta, stat.Size()));
      } catch (const core::Error& e) {
        // Only this root cause earns a second attempt, with a copy on disk; other errors end the
        // perform. The size taken from the original source still applies, as the copy has the same
        // content.
        if (!core::RootCause(e).SameAs(installer::ErrNeedLocal())) throw;
        ip.File = DoForceLocal(*res.File, oc, meta, install);
        c.Info("Re-invoking manager with local file...");
        result = std::make_shared<installer::InstallResult>(Attempt(oc, *manager, ip, meta, stat.Size()));
      }
      c.Info("Install successful");
      // Saved before the cancellation check below, so a run cancelled right after a finished
      // install does not have to repeat it.
      state.FirstInstallResult = result;
      oc.Save(install);
    }

    if (oc.Ctx().Err()) {
      c.Warn("Asked to cancel, so, cancelling...");
      throw bolvind::NewError(bolvind::CodeOperationCancelled);
    }

    auto info_in_use = state.InstallerInfo;
    // With exactly one installed file, that file may itself be an installer. With two or more, or
    // none, the outer installer's result is committed as it is.
    if (result->Files.size() == 1) {
      c.Info("Installed a single file");
      const std::string& rel = result->Files.front();
      NestedStep(oc, meta, install, ip, rel, core::io::JoinPath(params.InstallFolder, rel), info_in_use, result);
    }

    // The name and result come from the install that counted last. If an archive held one setup
    // program that then ran, the commit gets that program's installer type and files, not the
    // archive's.
    CommitInstall(oc, {.InstallerName = info_in_use->Type,
                       .InstallFolder = params.InstallFolder,
                       .Game = params.Game,
                       .Upload = params.Upload,
                       .Build = params.Build,
                       .InstallResult = result});
  };
}

void InstallPerform(const core::Context& ctx, bolvind::RequestContext& rc, const std::string& download_id,
                    const std::string& staging_folder,
                    const std::function<void(const std::string& cave_id)>& claim_cave) {
  // Thrown before any context exists, so the handler below neither logs it nor releases anything.
  if (staging_folder.empty()) throw core::New("No staging folder specified");
  auto oc = OperationContext::LoadContext(ctx, rc, staging_folder);
  MetaSubcontext meta;
  oc->Load(meta);
  try {
    if (claim_cave && !meta.Data.NoCave && !meta.Data.CaveID.empty()) claim_cave(meta.Data.CaveID);
    InstallSubcontext install;
    oc->Load(install);
    const auto& params = meta.Data;
    // Without any context, only a finished commit is trusted; a context
    // that lacks the game is damaged.
    const bool committed = !params.Game && !oc->HasContextFile() && CommittedBefore(*oc, download_id);
    if (!committed) {
      if (!params.Game) throw core::New("Corrupted download info (missing game), refusing to continue.");
      const auto& c = oc->Consumer();
      c.Infof("→ Performing install for {}", GameToString(params.Game.get()));
      c.Infof("    to ({})", params.InstallFolder);
      c.Infof("    via ({})", staging_folder);
      // A download without a row keeps false here, so InstallPrepare gets true as its fifth
      // argument, as for a row that is not marked.
      bool from_server = false;
      rc.WithConn([&](database::Conn& conn) {
        if (auto d = models::DownloadByID(conn, download_id)) from_server = d->FromServer;
      });
      InstallPrepare(*oc, meta, install, true, !from_server,
                     InstallWork(*oc, meta, install, download_id, staging_folder));
      installer::bfs::CrashPoint("committed");
    }
    // A perform that committed nothing new this time (done before, or no
    // patch left) still ends past the gate.
    PassCommitGate(ctx);
  } catch (...) {
    // The error is converted only for its message; the bare throw passes on the original
    // exception. Retire is skipped on this path, which keeps the saved state for another run.
    core::Error err = core::FromCurrentException();
    oc->Consumer().Errorf("after do perform: {}", err.Message());
    oc->Release();
    throw;
  }
  // Comes after the gate, when a stop is no longer possible. A run cut off in here can leave a
  // staging folder without its context, the case CommittedBefore recognises next time.
  oc->Retire();
  oc->Release();
}

}  // namespace cmd::operate
