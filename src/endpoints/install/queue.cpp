// Install.Queue: settles the identity of an install job (download id,
// staging folder, cave, install folder, upload and build), stages it and
// runs the preparation once while the front-end waits.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bolvind/errors.h"
#include "bolvind/messages/install.h"
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "cmd/operate/context.h"
#include "cmd/operate/prepare.h"
#include "core/error.h"
#include "core/io/path.h"
#include "core/random.h"
#include "core/scope_exit.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/downloads/queue.h"
#include "endpoints/install/names.h"
#include "endpoints/install/requests.h"
#include "p2p/p2p.h"
#include "vestapi/builds.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"
#include "vestapi/redact.h"

namespace endpoints::install {

namespace {

using quarn::state::Consumer;

// Whether nothing at all is at `path` (a dangling link counts as
// something); any other outcome of the test counts as taken.
bool NothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string GenerateDownloadID(const std::string& downloads_folder) {
  for (int i = 0; i < 100; ++i) {
    std::string name = RandomPetName();
    if (NothingAt(core::io::JoinPath(downloads_folder, name))) return name;
  }
  return core::NewUUIDv4();
}

std::string MakeInstallFolderName(const vestapi::Game& game, const Consumer& c) {
  std::string parse_error;
  std::string name = FolderNameFromURL(game.URL, &parse_error);
  if (!parse_error.empty()) c.Warnf("Could not parse game URL ({}): {}", game.URL, parse_error);
  if (name.empty()) name = fmt::format("game-{}", game.ID);
  return name;
}

// Whether a cave or an unfinished download already uses `folder` (or the
// location's `name`): two queued jobs never share an install folder.
bool FolderClaimed(orvane::Conn& conn, const std::string& location_id, const std::string& name,
                   const std::string& folder) {
  int64_t n = 0;
  auto read = [&](orvane::Stmt& row) { n += row.ColumnInt64(0); };
  models::MustExecRaw(conn,
                      "SELECT count(*) FROM caves WHERE (install_location_id = ? AND install_folder_name = ? AND "
                      "(custom_install_folder IS NULL OR custom_install_folder = '')) OR custom_install_folder = ?",
                      read, location_id, name, folder);
  models::MustExecRaw(
      conn, "SELECT count(*) FROM downloads WHERE install_folder = ? AND finished_at IS NULL AND NOT discarded", read,
      folder);
  return n > 0;
}

void EnsureUniqueFolderName(orvane::Conn& conn, models::Cave& cave) {
  std::string base = cave.InstallFolderName;
  auto free = FirstFreeFolderName(base, [&](const std::string& name) {
    cave.InstallFolderName = name;
    std::string folder = cave.GetInstallFolder(conn);
    return !NothingAt(folder) || FolderClaimed(conn, cave.InstallLocationID, name, folder);
  });
  cave.InstallFolderName = base;
  if (!free) {
    throw core::Errorf("Could not ensure unique install folder starting with ({})", cave.GetInstallFolder(conn));
  }
  cave.InstallFolderName = *free;
}

// A no-cave staging folder is the caller's: it must be missing or empty,
// and a failure removes only what this request made there. Returns the
// path to remove on failure: the topmost folder that did not exist (the
// staging folder or an ancestor), or empty when the folder existed (then
// only its contents are ours).
std::string CheckCallerStagingFolder(const std::string& folder) {
  auto refuse = [&] {
    return core::Errorf("With noCave, stagingFolder ({}) must be a missing or empty folder", folder);
  };
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw core::ErrnoError("lstat", folder);
    std::filesystem::path top = std::filesystem::absolute(folder).lexically_normal();
    if (!top.has_filename()) top = top.parent_path();
    for (auto parent = top.parent_path(); parent != top; parent = top.parent_path()) {
      struct stat pst {};
      if (parent.empty() || ::lstat(parent.c_str(), &pst) == 0) break;
      top = parent;
    }
    return top.string();
  }
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw refuse();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw core::ErrnoError("open", folder);
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty) throw refuse();
  return "";
}

void RemoveCallerStaging(const std::string& folder, const std::string& created_top, const Consumer& c) {
  std::error_code ec;
  if (!created_top.empty()) {
    std::filesystem::remove_all(created_top, ec);
  } else {
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::error_code ec2;
      std::filesystem::remove_all(e.path(), ec2);
      if (ec2) ec = ec2;
    }
  }
  if (ec) c.Warnf("Could not clean up staging folder ({}): {}", folder, ec.message());
}

// A path for comparing folders: absolute, links resolved as far as the
// path exists, no trailing separator.
std::filesystem::path ComparableFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
  if (ec) p = std::filesystem::absolute(folder).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Whether one folder is the other or lies inside it.
bool FoldersOverlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return true;
}

// A no-cave install never writes into the folder of a cave or of a queued
// download, nor into a folder inside one or one that holds one: the cave's
// receipt would then name another game.
void RefuseTakenFolder(bolvind::RequestContext& rc, const std::string& folder) {
  const auto wanted = ComparableFolder(folder);
  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::Cave>> caves;
    models::MustSelect(conn, &caves, orvane::Expr("1"));
    for (const auto& cave : caves) {
      std::string theirs;
      try {
        theirs = cave->GetInstallFolder(conn);
      } catch (const core::Panic&) {
        continue;  // no location: the cave has no folder to protect
      }
      if (theirs.empty() || !FoldersOverlap(wanted, ComparableFolder(theirs))) continue;
      throw core::Errorf("installFolder ({}) overlaps the install folder of cave {} ({}), refusing to install there",
                         folder, cave->ID, theirs);
    }
    std::vector<std::shared_ptr<models::Download>> downloads;
    models::MustSelect(conn, &downloads, orvane::Expr("finished_at IS NULL AND NOT discarded"));
    for (const auto& d : downloads) {
      if (d->InstallFolder.empty() || !FoldersOverlap(wanted, ComparableFolder(d->InstallFolder))) continue;
      throw core::Errorf(
          "installFolder ({}) overlaps the install folder of download {} ({}), refusing to install there", folder,
          d->ID, d->InstallFolder);
    }
  });
}

// Step 1: defaults the reason and checks what must be there before
// anything is touched.
void CheckParams(bolvind::InstallQueueParams& params) {
  if (params.Reason.empty()) params.Reason = std::string(bolvind::kDownloadReasonInstall);
  if (params.Reason == bolvind::kDownloadReasonUninstall) {
    params.QueueDownload = true;
    if (params.CaveID.empty()) throw core::New("caveId required");
  } else {
    if (!params.Upload || params.Upload->ID == 0) throw core::New("upload required");
    if (!params.Build || params.Build->ID == 0) throw core::New("build required");
  }
}

// Who the job is before its staging context opens.
struct Job {
  std::string DownloadID;
  std::string StagingFolder;
  std::string CallerCreated;  // no-cave: what a failure removes
  std::shared_ptr<models::Cave> Cave;
  std::shared_ptr<models::InstallLocation> Location;
};

// Step 2: the download id, the staging folder and the cave and location
// it fills; a re-used cave fills in the game, upload and build the params
// lack.
Job ChooseJob(bolvind::RequestContext& rc, bolvind::InstallQueueParams& params) {
  Job job;
  if (params.NoCave) {
    if (params.StagingFolder.empty()) throw core::New("With noCave, stagingFolder must be specified");
    job.CallerCreated = CheckCallerStagingFolder(params.StagingFolder);
    job.DownloadID = core::NewUUIDv4();
    job.StagingFolder = params.StagingFolder;
    return job;
  }
  if (!params.CaveID.empty()) {
    job.Cave = cmd::operate::ValidateCave(rc, params.CaveID);
    if (!params.Game) params.Game = job.Cave->Game;
    if (!params.Upload) params.Upload = job.Cave->Upload;
    if (!params.Build) params.Build = job.Cave->Build;
    rc.WithConn([&](database::Conn& conn) { job.Location = job.Cave->GetInstallLocation(conn); });
    if (!job.Location) throw core::Errorf("Install location not found ({})", job.Cave->InstallLocationID);
  } else {
    if (params.InstallLocationID.empty()) {
      throw core::New("When caveId is unspecified, installLocationId must be set");
    }
    rc.WithConn(
        [&](database::Conn& conn) { job.Location = models::InstallLocationByID(conn, params.InstallLocationID); });
    if (!job.Location) throw core::Errorf("Install location not found ({})", params.InstallLocationID);
  }
  job.DownloadID = GenerateDownloadID(core::io::JoinPath(job.Location->Path, "downloads"));
  job.StagingFolder = job.Location->GetStagingFolder(job.DownloadID);
  return job;
}

// Step 3: the game access, a client with its key, and the game as the
// service knows it now (the caller's when that cannot be had).
std::shared_ptr<vestapi::Client> StageGame(bolvind::RequestContext& rc, const bolvind::InstallQueueParams& params,
                                           cmd::operate::InstallParams& staged, const Consumer& c) {
  if (!params.Game) throw core::New("Missing game in install");
  cmd::operate::GameAccess access;
  rc.WithConn([&](database::Conn& conn) { access = cmd::operate::AccessForGameID(conn, params.Game->ID); });
  staged.Access = std::make_shared<cmd::operate::GameAccess>(access);
  std::shared_ptr<vestapi::Client> client = rc.Client(access.APIKey);

  staged.Game = params.Game;
  try {
    auto fresh = client->GetGame({std::to_string(params.Game->ID), access.Credentials}).Game;
    if (!fresh) throw core::New("no game in reply");
    staged.Game = fresh;
  } catch (const core::Error& e) {
    c.Warnf("Could not refresh game info: {}", vestapi::RedactURL(e.Message()));
  }
  c.Infof("Queuing install for {}", cmd::operate::GameToString(staged.Game.get()));
  return client;
}

// Step 4: the cave (re-used or fresh) and the install folder. Returns
// whether the cave is fresh.
bool StageCaveAndFolder(bolvind::RequestContext& rc, const bolvind::InstallQueueParams& params, Job& job,
                        cmd::operate::InstallParams& staged, const Consumer& c) {
  if (params.NoCave) {
    c.Info("No-cave mode enabled");
    if (params.InstallFolder.empty()) throw core::New("With noCave is specified, InstallFolder cannot be empty");
    RefuseTakenFolder(rc, params.InstallFolder);
    staged.NoCave = true;
    staged.InstallFolder = params.InstallFolder;
    return false;
  }
  bool fresh_cave = false;
  std::shared_ptr<models::Cave>& cave = job.Cave;
  if (cave) {
    c.Infof("Re-using cave {}", cave->ID);
  } else {
    cave = std::make_shared<models::Cave>();
    cave->ID = core::NewUUIDv4();
    cave->InstallLocationID = params.InstallLocationID;
    cave->InstallLocation = job.Location;
    fresh_cave = true;
    c.Infof("Generated fresh cave {}", cave->ID);
  }
  staged.CaveID = cave->ID;
  rc.WithConn([&](database::Conn& conn) {
    if (cave->InstallFolderName.empty()) {
      cave->InstallFolderName = MakeInstallFolderName(*staged.Game, c);
      EnsureUniqueFolderName(conn, *cave);
    }
    staged.InstallFolder = cave->GetInstallFolder(conn);
  });
  staged.InstallLocationID = cave->InstallLocationID;
  staged.InstallFolderName = cave->InstallFolderName;
  return fresh_cave;
}

// Step 5: the upload (looked for, and asked of the front-end when several
// fit) and its build. No database connection is held while the front-end
// thinks.
void StageUpload(bolvind::RequestContext& rc, const bolvind::InstallQueueParams& params,
                 const vestapi::Client& client, cmd::operate::InstallParams& staged, const Consumer& c) {
  staged.Upload = params.Upload;
  staged.Build = params.Build;
  if (staged.Upload) {
    c.Info("Upload specified:");
    cmd::operate::LogUpload(&c, staged.Upload.get(), staged.Build.get());
    return;
  }
  c.Info("No upload specified, looking for compatible ones...");
  auto uploads = cmd::operate::GetFilteredUploads(client, *staged.Game, staged.Access->Credentials, &c);
  if (uploads.Uploads.empty()) {
    c.Error("Didn't find a compatible upload.");
    c.Errorf("The initial {} uploads were:", uploads.InitialUploads.size());
    for (const auto& u : uploads.InitialUploads) cmd::operate::LogUpload(&c, u.get(), u ? u->Build.get() : nullptr);
    throw bolvind::NewError(bolvind::CodeNoCompatibleUploads);
  }
  if (uploads.Uploads.size() == 1) {
    staged.Upload = uploads.Uploads.front();
  } else {
    bolvind::PickUploadParams pick;
    pick.Uploads.emplace(uploads.Uploads.begin(), uploads.Uploads.end());
    auto picked = bolvind::messages::PickUpload.Call(rc, pick);
    if (picked.Index < 0) throw bolvind::NewError(bolvind::CodeOperationAborted);
    if (picked.Index >= static_cast<int64_t>(uploads.Uploads.size())) {
      throw core::Errorf("PickUpload answered index {}, but only {} uploads were offered", picked.Index,
                         uploads.Uploads.size());
    }
    staged.Upload = uploads.Uploads[static_cast<size_t>(picked.Index)];
  }
  if (staged.Upload && staged.Upload->Build) staged.Build = staged.Upload->Build;
}

// Step 6: a fresh cave never installs an upload that a cave already has.
void RefuseInstalledUpload(bolvind::RequestContext& rc, const cmd::operate::InstallParams& staged,
                           const Consumer& c) {
  models::Cave existing;
  bool found = rc.WithConnBool([&](database::Conn& conn) {
    return models::MustSelectOne(conn, &existing,
                                 orvane::Eq({{"game_id", staged.Game->ID}, {"upload_id", staged.Upload->ID}}));
  });
  if (found) {
    c.Errorf("Is fresh cave, and found a cave for game {} and upload {}, refusing to proceed.", staged.Game->ID,
             staged.Upload->ID);
    throw core::New("That upload is already installed!");
  }
}

// Step 7: the upload's latest build, when none was given or found.
void StageLatestBuild(const vestapi::Client& client, cmd::operate::InstallParams& staged, const Consumer& c) {
  auto listed = client.ListGameUploads({std::to_string(staged.Game->ID), staged.Access->Credentials});
  for (const auto& u : listed.Uploads) {
    if (!u || u->ID != staged.Upload->ID) continue;
    if (u->Build) {
      c.Infof("Latest build for upload is {}", u->Build->ID);
      staged.Build = u->Build;
    } else {
      c.Info("Upload is not quarn-enabled");
    }
    break;
  }
}

// Step 8: the staged parameters saved into the staging context, and the
// preparation run once (not for an uninstall). Peers that hold the data
// but are busy count as success.
void SaveAndPrepare(bolvind::RequestContext& rc, cmd::operate::OperationContext& oc,
                    cmd::operate::MetaSubcontext& meta, bool uninstall, const std::string& download_id,
                    const Consumer& c) {
  cmd::operate::InstallSubcontext install;
  try {
    oc.Save(meta);
    oc.Load(install);
  } catch (const core::Error& e) {
    c.Warnf("Could not stage install parameters: {}", e.Message());
  }
  if (uninstall) return;
  try {
    cmd::operate::InstallPrepare(oc, meta, install, false, true, [&](cmd::operate::InstallPrepareResult& res) {
      if (res.Strategy != cmd::operate::Strategy::kCopy) {
        rc.WithConn([&](database::Conn& conn) { models::SetDownloadFromServer(conn, download_id); });
      }
    });
  } catch (const core::Error& e) {
    if (!core::Is(e, p2p::ErrPresentBusy())) throw;
  }
}

bolvind::InstallQueueResult ResultOf(const std::string& download_id, const cmd::operate::InstallParams& staged) {
  bolvind::InstallQueueResult res;
  res.ID = download_id;
  res.Reason = staged.Reason;
  res.CaveID = staged.CaveID;
  res.Game = staged.Game;
  res.Upload = staged.Upload;
  res.Build = staged.Build;
  res.InstallFolder = staged.InstallFolder;
  res.StagingFolder = staged.StagingFolder;
  res.InstallLocationID = staged.InstallLocationID;
  return res;
}

}  // namespace

// Each step takes a database connection of its own for as long as it
// needs one, so a request waiting on the service or on the front-end holds
// none.
bolvind::InstallQueueResult InstallQueue(bolvind::RequestContext& rc, const bolvind::InstallQueueParams& in) {
  bolvind::InstallQueueParams params = in;
  CheckParams(params);
  const bool uninstall = params.Reason == bolvind::kDownloadReasonUninstall;
  Job job = ChooseJob(rc, params);

  auto oc = cmd::operate::OperationContext::LoadContext(rc.Ctx, rc, job.StagingFolder);
  const Consumer& c = oc->Consumer();
  core::ScopeExit release_at_end([&oc = *oc] { oc.Release(); });

  cmd::operate::MetaSubcontext meta;
  auto& staged = meta.Data;
  try {
    staged.StagingFolder = job.StagingFolder;
    staged.Reason = params.Reason;
    std::shared_ptr<vestapi::Client> client = StageGame(rc, params, staged, c);
    const bool fresh_cave = StageCaveAndFolder(rc, params, job, staged, c);
    StageUpload(rc, params, *client, staged, c);
    if (!staged.Upload) throw core::New("upload required");
    if (fresh_cave) RefuseInstalledUpload(rc, staged, c);
    if (!staged.Build) StageLatestBuild(*client, staged, c);
    staged.IgnoreInstallers = params.IgnoreInstallers;
    SaveAndPrepare(rc, *oc, meta, uninstall, job.DownloadID, c);
    if (params.QueueDownload) {
      // A queue that refuses the item leaves nothing staged behind.
      bolvind::DownloadsQueueParams queue;
      queue.Item = std::make_shared<bolvind::InstallQueueResult>(ResultOf(job.DownloadID, staged));
      endpoints::downloads::Queue(rc, queue);
    }
  } catch (...) {
    if (params.NoCave) {
      oc->Release();
      RemoveCallerStaging(job.StagingFolder, job.CallerCreated, rc.Consumer);
    } else {
      oc->Retire();
    }
    throw;
  }

  return ResultOf(job.DownloadID, staged);
}

}  // namespace endpoints::install
