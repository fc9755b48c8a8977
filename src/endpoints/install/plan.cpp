// Install.Plan and Game.FindUploads: what an install of a game would be,
// answered without touching anything but the catalogue.

#include <set>
#include <string>

#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "cmd/operate/prepare.h"
#include "core/error.h"
#include "core/io/file.h"
#include "core/random.h"
#include "database/models/models.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/install/requests.h"
#include "installer/installer.h"
#include "manager/manager.h"
#include "quarn/eos/eos.h"
#include "vaska/runtime.h"
#include "vestapi/client.h"
#include "vestapi/redact.h"

namespace endpoints::install {

namespace {

using UploadPtr = std::shared_ptr<vestapi::Upload>;

// The narrowed uploads that no cave holds and no unfinished download is
// fetching, in the narrowed order.
std::vector<UploadPtr> Plannable(orvane::Conn& conn, const std::vector<UploadPtr>& narrowed) {
  std::vector<orvane::SqlValue> ids;
  for (const auto& u : narrowed) {
    if (u) ids.emplace_back(u->ID);
  }
  // With no ids there is nothing to ask the database, and the IN list is never built empty.
  if (ids.empty()) return {};
  std::vector<UploadPtr> rows;
  // Besides the two exclusions, an upload without a row in the uploads table drops out here too.
  models::MustSelect(
      conn, &rows,
      orvane::And({orvane::In("id", ids), orvane::Expr("not exists (select 1 from caves where upload_id = uploads.id)"),
                   orvane::Expr("not exists (select 1 from downloads where upload_id = uploads.id and finished_at "
                                "is null and not discarded)")}));
  // The query states no order, so its rows serve only as a set of ids. Walking `narrowed` again
  // restores the order, which matters because InstallPlan takes the first entry as its default.
  std::set<int64_t> keep;
  for (const auto& r : rows) {
    if (r) keep.insert(r->ID);
  }
  std::vector<UploadPtr> out;
  for (const auto& u : narrowed) {
    if (u && keep.contains(u->ID)) out.push_back(u);
  }
  return out;
}

// The host without one leading "www." (only when longer than three
// characters).
std::string_view BareHost(std::string_view host) {
  if (host.size() > 3 && host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

// Turns a failure into fields of the plan, so that the request can still answer. Whatever was
// already filled in `info` stays.
void RecordFailure(const quarn::state::Consumer& c, bolvind::InstallPlanInfo& info, const core::Error& err) {
  // Addresses in errors may carry the key: shown only redacted.
  std::string verbose = vestapi::RedactURL(err.Verbose());
  c.Errorf("Planning failed: {}", verbose);
  info.Error = verbose;
  // An error that carries a code of its own keeps that code and message; anything else is reported
  // as an internal error.
  if (auto coded = bolvind::AsBolvindError(err)) {
    info.ErrorCode = coded->Code;
    info.ErrorMessage = vestapi::RedactURL(coded->Message);
  } else {
    info.ErrorCode = bolvind::kCodeInternalError;
    info.ErrorMessage = vestapi::RedactURL(err.Message());
  }
}

}  // namespace

// Fetches the game and its uploads, narrows them to this runtime, drops those already installed or
// downloading, then opens the chosen one to learn its installer type and disk needs. A missing
// game fails the request, whereas most trouble with the chosen upload is only recorded in the
// result.
bolvind::InstallPlanResult InstallPlan(bolvind::RequestContext& rc, const bolvind::InstallPlanParams& params) {
  const quarn::state::Consumer& c = rc.Consumer;
  auto game = endpoints::fetch::LazyFetchGame(rc, params.GameID);
  if (!game) throw core::Errorf("game not found: ({})", params.GameID);
  c.Opf("Planning install for {}", cmd::operate::GameToString(game.get()));

  auto uploads = endpoints::fetch::LazyFetchGameUploads(rc, params.GameID);
  auto narrowed = manager::NarrowDownUploads(&c, *game, uploads, vaska::CurrentRuntime());

  // Taken after both fetches and used for the filter and the access look-up; both returns below
  // hand it back.
  database::Conn conn = rc.GetConn();
  std::vector<UploadPtr> plannable = Plannable(conn, narrowed.Uploads);

  bolvind::InstallPlanResult res;
  res.Game = game;
  // With nothing plannable, both Uploads and Info stay unset, and the answer holds just the game.
  if (!plannable.empty()) res.Uploads.emplace(plannable);
  if (plannable.empty()) {
    c.Statf("No compatible uploads, returning early.");
    rc.PutConn(std::move(conn));
    return res;
  }

  res.Info = std::make_shared<bolvind::InstallPlanInfo>();
  auto& info = *res.Info;

  UploadPtr upload;
  // Zero means no preference. An id that is not among the plannable uploads is no error: the first
  // upload is used instead.
  if (params.UploadID != 0) {
    for (const auto& u : plannable) {
      if (u->ID == params.UploadID) {
        upload = u;
        break;
      }
    }
  }
  if (upload) {
    c.Info("Using specified upload.");
  } else {
    c.Info("Picking first upload.");
    upload = plannable.front();
  }
  std::shared_ptr<vestapi::Build> build = upload->Build;
  cmd::operate::LogUpload(&c, upload.get(), build.get());
  // Set before anything below can fail, so a plan with an error still names the upload it was
  // about.
  info.Upload = upload;
  info.Build = build;

  // Declared outside the try block so that the source can be closed after a failure as well as
  // after success.
  std::shared_ptr<core::io::File> file;
  try {
    // Checked before a source address is made or opened. The throw lands in the handler below and
    // becomes the plan's error code.
    if (upload->Storage == vestapi::kUploadStorageExternal &&
        cmd::operate::BadExternalHosts().contains(BareHost(upload->Host))) {
      throw bolvind::NewError(bolvind::CodeIncompatibleHost);
    }

    std::string session = params.DownloadSessionID;
    if (session.empty()) {
      session = core::NewUUIDv4();
      c.Infof("No download session ID passed, using {}", session);
    }

    auto access = cmd::operate::AccessForGameID(conn, game->ID);
    auto client = rc.Client(access.APIKey);
    // Only a carrier for what MakeSourceURL needs; nothing is staged or saved from it.
    cmd::operate::InstallParams source;
    source.Upload = upload;
    source.Build = build;
    source.Access = std::make_shared<cmd::operate::GameAccess>(access);
    std::string url = cmd::operate::MakeSourceURL(*client, session, source, "");

    file = quarn::eos::Open(url, {quarn::eos::WithConsumer(c), quarn::eos::WithHTTPClient(rc.HTTPClient)});
    auto installer_info = installer::GetInstallerInfo(&c, *file);
    // Stored before the disk estimate, so the type survives if the estimate fails.
    info.Type = installer_info.Type;
    auto usage = cmd::operate::AssessDiskUsage(*file, nullptr, "", installer_info);
    info.DiskUsage = std::make_shared<bolvind::DiskUsageInfo>();
    info.DiskUsage->FinalDiskUsage = usage.FinalDiskUsage;
    info.DiskUsage->NeededFreeSpace = usage.NeededFreeSpace;
    info.DiskUsage->Accuracy = cmd::operate::ToString(usage.Accuracy);
  } catch (const core::Panic&) {
    // Raised by the access look-up: the request fails.
    if (file) file->Close();
    throw;
  } catch (const core::Error& e) {
    // The request still succeeds, with the game, the uploads and the recorded error.
    RecordFailure(c, info, e);
  }
  // Null when the failure came before the source was opened.
  if (file) {
    try {
      file->Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): a source only read from
    }
  }
  rc.PutConn(std::move(conn));
  return res;
}

// Lists the uploads that fit a game the caller supplies. Unlike InstallPlan, it does not run
// Plannable on them, and errors reach the caller directly.
bolvind::GameFindUploadsResult GameFindUploads(bolvind::RequestContext& rc,
                                               const bolvind::GameFindUploadsParams& params) {
  if (!params.Game) throw core::New("Missing game");
  const quarn::state::Consumer& c = rc.Consumer;
  c.Infof("Looking for compatible uploads for game {}", cmd::operate::GameToString(params.Game.get()));
  cmd::operate::GameAccess access;
  // The access is copied out so that no connection is held during the calls to the service.
  rc.WithConn([&](database::Conn& conn) { access = cmd::operate::AccessForGameID(conn, params.Game->ID); });
  auto client = rc.Client(access.APIKey);
  auto uploads = cmd::operate::GetFilteredUploads(*client, *params.Game, access.Credentials, &c);
  bolvind::GameFindUploadsResult res;
  // Set even when nothing was found, where InstallPlan would leave the field unset.
  res.Uploads.emplace(uploads.Uploads.begin(), uploads.Uploads.end());
  return res;
}

}  // namespace endpoints::install
