// The small requests that act on a staged install or a cave: perform now,
// cancel, uninstall, version switch, pinning.

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bolvind/errors.h"
#include "bolvind/messages/install.h"
#include "bolvind/request_context.h"
#include "cavelocks/cavelocks.h"
#include "cmd/operate/access.h"
#include "cmd/operate/operate.h"
#include "core/error.h"
#include "core/scope_exit.h"
#include "database/models/caves.h"
#include "endpoints/downloads/staging_lock.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/install/requests.h"
#include "vestapi/builds.h"
#include "vestapi/client.h"

namespace endpoints::install {

namespace {

// The download ids and staging folders of the performs running in this
// process. Function-local so that nothing runs at start-up.
struct Running {
  std::mutex mu;
  std::set<std::string> ids;
  std::set<std::string> folders;
};
Running& RunningPerforms() {
  static Running* r = new Running();  // never destroyed: requests may outlive exit's static teardown
  return *r;
}

std::string FolderKey(const std::string& folder) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(folder, ec);
  if (ec) p = std::filesystem::absolute(folder, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Holds the one perform of a download and of a staging folder: within the
// process by id and folder, across processes by an advisory lock on the
// folder. Throws when either is taken.
class PerformClaim {
 public:
  PerformClaim(const std::string& id, const std::string& folder) : id_(id), folder_(FolderKey(folder)) {
    auto& r = RunningPerforms();
    {
      std::lock_guard lock(r.mu);
      if (r.ids.contains(id_) || r.folders.contains(folder_)) {
        throw core::Errorf("Download {} (staging folder {}) is already being performed, refusing to start another",
                           id_, folder);
      }
      r.ids.insert(id_);
      r.folders.insert(folder_);
    }
    try {
      lock_.emplace(folder_);
    } catch (...) {
      Drop();
      throw;
    }
  }
  ~PerformClaim() { Drop(); }
  PerformClaim(const PerformClaim&) = delete;
  PerformClaim& operator=(const PerformClaim&) = delete;

 private:
  void Drop() {
    lock_.reset();
    auto& r = RunningPerforms();
    std::lock_guard lock(r.mu);
    r.ids.erase(id_);
    r.folders.erase(folder_);
  }

  std::string id_;
  std::string folder_;
  std::optional<downloads::StagingLock> lock_;
};

}  // namespace

bolvind::InstallPerformResult InstallPerform(bolvind::RequestContext& rc, const bolvind::InstallPerformParams& params) {
  if (params.ID.empty()) throw core::New("Missing ID");
  PerformClaim claim(params.ID, params.StagingFolder);
  auto [ctx, cancel_ctx] = core::WithCancel(rc.Ctx);
  auto cancel = cancel_ctx;  // a lambda cannot capture a structured binding
  // Only the claim holder enters this id, so the entry removed at the end
  // is this request's own (or gone after Install.Cancel fired it).
  rc.CancelFuncs->Add(params.ID, cancel);
  core::ScopeExit remove_at_end([&rc, &id = params.ID, &cancel] {
    rc.CancelFuncs->Remove(id);
    cancel();
  });
  // The perform changes the cave's files: no launch while it runs, and
  // none of a game that runs now.
  std::optional<cavelocks::Hold> hold;
  core::ScopeExit unlock([&hold] {
    if (hold) hold->unlock();
  });
  auto claim_cave = [&](const std::string& cave_id) {
    cavelocks::Holder holder;
    hold = cavelocks::LockToChange(cave_id, fmt::format("an install (download {})", params.ID), &holder);
    if (hold) return;
    if (holder.launch) {
      throw core::Errorf("installing to cave ({}): the game is running; close it, then try again", cave_id);
    }
    throw core::Errorf("installing to cave ({}): the game is busy with {}; try again once that is done", cave_id,
                       holder.activity);
  };
  try {
    cmd::operate::InstallPerform(ctx, rc, params.ID, params.StagingFolder, claim_cave);
  } catch (const core::Error&) {
    // Cut by Install.Cancel (or the client gone): whichever step noticed it
    // and however it said so, the install was cancelled.
    if (ctx.Err()) throw bolvind::NewError(bolvind::CodeOperationCancelled);
    throw;
  }
  return {};
}

bolvind::InstallCancelResult InstallCancel(bolvind::RequestContext& rc, const bolvind::InstallCancelParams& params) {
  bolvind::InstallCancelResult res;
  res.DidCancel = rc.CancelFuncs->Call(params.ID);
  return res;
}

bolvind::UninstallPerformResult UninstallPerform(bolvind::RequestContext& rc,
                                                 const bolvind::UninstallPerformParams& params) {
  // Refused, not waited for: a running game is the player's to close, and
  // a running install or update ends on its own.
  cavelocks::Holder holder;
  std::optional<cavelocks::Hold> hold = cavelocks::LockToChange(params.CaveID, "an uninstall", &holder);
  if (!hold) {
    if (holder.launch) {
      throw core::Errorf("uninstalling cave ({}): the game is running; close it, then uninstall again",
                         params.CaveID);
    }
    throw core::Errorf("uninstalling cave ({}): the game is busy with {}; try again once that is done", params.CaveID,
                       holder.activity);
  }
  core::ScopeExit unlock(hold->unlock);
  cmd::operate::UninstallPerform(rc.Ctx, rc, params.CaveID, params.Hard, "");
  return {};
}

bolvind::InstallVersionSwitchQueueResult InstallVersionSwitchQueue(
    bolvind::RequestContext& rc, const bolvind::InstallVersionSwitchQueueParams& params) {
  const quarn::state::Consumer& c = rc.Consumer;
  auto cave = cmd::operate::ValidateCave(rc, params.CaveID);
  std::string game_text = cmd::operate::GameToString(cave->Game.get());
  c.Infof("Looking for other versions of {}", game_text);
  if (!cave->Upload) throw core::Errorf("No other versions available for {}", game_text);

  cmd::operate::GameAccess access;
  rc.WithConn([&](database::Conn& conn) { access = cmd::operate::AccessForGameID(conn, cave->GameID); });
  auto client = rc.Client(access.APIKey);
  auto builds = client->ListUploadBuilds({cave->Upload->ID, access.Credentials}).Builds;

  bolvind::InstallVersionSwitchPickParams pick;
  rc.WithConn([&](database::Conn& conn) { pick.Cave = endpoints::fetch::FormatCave(conn, cave); });
  pick.Upload = cave->Upload;
  pick.Builds.emplace(builds.begin(), builds.end());
  auto picked = bolvind::messages::InstallVersionSwitchPick.Call(rc, pick);
  if (picked.Index < 0) throw bolvind::NewError(bolvind::CodeOperationAborted);
  if (picked.Index >= static_cast<int64_t>(builds.size())) {
    throw core::Errorf("InstallVersionSwitchPick answered index {}, but only {} builds were offered", picked.Index,
                       builds.size());
  }

  bolvind::InstallQueueParams queue;
  queue.CaveID = cave->ID;
  queue.Reason = std::string(bolvind::kDownloadReasonVersionSwitch);
  queue.Game = cave->Game;
  queue.Upload = cave->Upload;
  queue.Build = builds[static_cast<size_t>(picked.Index)];
  queue.QueueDownload = true;
  InstallQueue(rc, queue);
  return {};
}

bolvind::CavesSetPinnedResult CavesSetPinned(bolvind::RequestContext& rc, const bolvind::CavesSetPinnedParams& params) {
  rc.WithConn([&](database::Conn& conn) {
    auto cave = models::CaveByID(conn, params.CaveID);
    if (!cave) throw core::Errorf("cave not found: ({})", params.CaveID);
    cave->Pinned = params.Pinned;
    cave->Save(conn);
  });
  return {};
}

}  // namespace endpoints::install
