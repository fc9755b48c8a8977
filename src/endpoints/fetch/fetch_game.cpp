// Fetch.Game, Fetch.GameUploads, Fetch.Shards and the lazily fetched game
// and upload list.
#include <optional>

#include <fmt/format.h>

#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "core/clock.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/fetch/internal.h"
#include "endpoints/fetch/lazyfetch/lazyfetch.h"
#include "manager/manager.h"
#include "vaska/runtime.h"
#include "vestapi/builds.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"
#include "vestapi/quarn.h"
#include "vestapi/spec.h"

namespace endpoints::fetch {

namespace detail {

using orvane::Assoc;
using orvane::SqlValue;

// How long an upload counts as fresh after a listing of its game has brought it in.
constexpr core::Duration kUploadTTL = core::kMinute * 30;

// The request's own connection, taken on first use: a request waiting for
// a fetch slot then holds none, so 50 fetches that mark their targets
// through a second connection cannot starve the pool.
class RequestConn {
 public:
  explicit RequestConn(bolvind::RequestContext& rc) : rc_(rc) {}
  database::Conn& operator*() {
    if (!conn_) conn_ = rc_.GetConn();
    return *conn_;
  }
  operator orvane::Conn&() { return **this; }  // NOLINT: implicit on purpose

 private:
  bolvind::RequestContext& rc_;
  std::optional<database::Conn> conn_;
};

// Brings the stored copy up to date if needed, then answers from the database, so a fetched game
// and a cached one take the same path out.
bolvind::FetchGameResult FetchGame(bolvind::RequestContext& rc, const bolvind::FetchGameParams& params) {
  // GameID may be a decimal id or a UUID; this decides which lookup reads the stored row below.
  vestapi::IDUUID ident = vestapi::IDFromString(params.GameID);
  bolvind::FetchGameResult res;
  {
    // The inner block ends the connection's life before AgainFresh, so the repeated request does
    // not start while this one still holds a connection.
    RequestConn conn(rc);
    lazyfetch::Do(rc, models::FetchTargetForGame(params.GameID), params, res, [&](lazyfetch::Targets&) {
      cmd::operate::GameAccess access = cmd::operate::AccessForGameUUID(conn, params.GameID);
      auto client = rc.Client(access.APIKey);
      vestapi::GetGameResponse r = client->GetGame({params.GameID, access.Credentials});
      // When the service answers no game, nothing is saved and the lookup below returns whatever
      // row was already stored.
      if (r.Game) models::Save(*conn, r.Game, Assoc("Sale"), Assoc("User"), Assoc("Embed"));
    });
    res.Game = ident.IsID ? models::GameByID(conn, ident.ID) : models::GameByUUID(conn, params.GameID);
    if (res.Game) {
      models::MustPreloadGamesSales(conn, {res.Game}, rc.Ctx.GetClock().Now());
      return res;
    }
  }
  // No row was found although the target may have counted as fresh. Only a request that was not
  // already fresh is repeated, so an unknown game ends with a null Game and not in a loop.
  if (!params.Fresh) return AgainFresh(rc, params, &FetchGame);
  return res;
}

// Stores the service's list as ordered GameUpload rows, reads them back in that order, and narrows
// them to the current runtime only on request.
bolvind::FetchGameUploadsResult FetchGameUploads(bolvind::RequestContext& rc,
                                                 const bolvind::FetchGameUploadsParams& params) {
  bolvind::FetchGameUploadsResult res;
  std::vector<std::shared_ptr<vestapi::Upload>> uploads;
  {
    RequestConn conn(rc);
    lazyfetch::Do(rc, models::FetchTargetForGameUploads(params.GameID), params, res, [&](lazyfetch::Targets& targets) {
      cmd::operate::GameAccess access = cmd::operate::AccessForGameUUID(conn, params.GameID);
      auto client = rc.Client(access.APIKey);
      vestapi::ListGameUploadsResponse r = client->ListGameUploads({params.GameID, access.Credentials});
      std::vector<std::shared_ptr<models::GameUpload>> rows;
      std::vector<SqlValue> ids;
      int64_t position = 0;
      for (const auto& u : r.Uploads) {
        if (!u) continue;
        // The listing carries the uploads themselves, so each one is added as a target of its own
        // next to the list.
        targets.Add(models::FetchTarget{"upload", "", u->ID, kUploadTTL});
        auto row = std::make_shared<models::GameUpload>();
        row->GameID = params.GameID;
        row->UploadID = u->ID;
        row->Upload = u;
        // Counts only the entries kept: for A, null, B the positions are 0 and 1.
        row->Position = position++;
        rows.push_back(std::move(row));
        ids.emplace_back(u->ID);
      }
      orvane::Cond of_game = orvane::Eq({{"game_id", SqlValue(params.GameID)}});
      // Removes the rows of uploads that the service no longer lists. If it now lists 7 and 9, the
      // game's other rows go; if it lists none, all of the game's rows go, as NotIn cannot take an
      // empty list.
      models::Delete<models::GameUpload>(*conn,
                                         ids.empty() ? of_game : orvane::And({of_game, NotIn("upload_id", ids)}));
      if (!rows.empty()) models::Save(*conn, rows, Assoc("Upload", Assoc("Build")));
    });
    std::vector<std::shared_ptr<models::GameUpload>> rows;
    // Position is what carries the service's order through the database.
    models::Select(*conn, &rows, orvane::Eq({{"game_id", SqlValue(params.GameID)}}),
                   orvane::Search().OrderBy("position ASC"));
    models::Preload(*conn, rows, Assoc("Upload", Assoc("Build")));
    for (const auto& row : rows) {
      if (row->Upload) uploads.push_back(row->Upload);
    }
  }
  // Runs after the block above has released its connection, because LazyFetchGame takes one of its
  // own. Narrowing needs the game, so a missing game is an error here, though a plain listing
  // never asks for it.
  if (params.OnlyCompatible) {
    std::shared_ptr<vestapi::Game> game = LazyFetchGame(rc, params.GameID);
    if (!game) throw core::Errorf("Could not find game {}", params.GameID);
    uploads = manager::NarrowDownUploads(&rc.Consumer, *game, uploads, vaska::CurrentRuntime()).Uploads;
  }
  if (!uploads.empty()) res.Uploads = std::move(uploads);
  return res;
}

bolvind::FetchShardsResult FetchShards(bolvind::RequestContext& rc, const bolvind::FetchShardsParams& params) {
  bolvind::FetchShardsResult res;
  {
    RequestConn conn(rc);
    lazyfetch::Do(
        rc, models::FetchTargetForShards(params.GameID, params.FileID), params, res, [&](lazyfetch::Targets&) {
          auto client = rc.Client(cmd::operate::AccessForGameUUID(conn, std::to_string(params.GameID)).APIKey);
          // The file id alone names the file; the service takes build 0.
          vestapi::BuildFileShardsResponse r = client->BuildFileShards({0, params.FileID});
          int64_t position = 0;
          for (const auto& s : r.Shards) {
            models::Shard row;
            // Built from file and position, so for file 42 the rows are "42-0", "42-1" and so on,
            // and a later fetch arrives at the same ids.
            row.ID = fmt::format("{}-{}", params.FileID, position);
            row.FileID = params.FileID;
            row.Position = position++;
            // A null shard still gets a row and uses up its position, so the shards after it keep
            // their place in the file.
            if (s) {
              row.ShardID = s->ID;
              row.Size = s->Size;
            }
            models::Save(*conn, &row);
          }
        });
    auto shards = models::ShardsForFile(conn, params.FileID);
    // An empty list counts as not found and leads to one fresh attempt, unless this request was
    // fresh already.
    if (!shards.empty()) {
      res.Shards = std::move(shards);
      return res;
    }
  }
  if (!params.Fresh) return AgainFresh(rc, params, &FetchShards);
  return res;
}

}  // namespace detail

std::shared_ptr<vestapi::Game> LazyFetchGame(bolvind::RequestContext& rc, std::string_view game_id) {
  bolvind::FetchGameResult res;
  // EnsureFresh chooses the value of fresh; the handler is called directly, without going through
  // the router.
  lazyfetch::EnsureFresh<bolvind::FetchGameResult>(&res, [&](bool fresh) {
    return detail::FetchGame(rc, bolvind::FetchGameParams{std::string(game_id), fresh});
  });
  return res.Game;
}

std::vector<std::shared_ptr<vestapi::Upload>> LazyFetchGameUploads(bolvind::RequestContext& rc,
                                                                   std::string_view game_id) {
  bolvind::FetchGameUploadsResult res;
  lazyfetch::EnsureFresh<bolvind::FetchGameUploadsResult>(&res, [&](bool fresh) {
    // The false is OnlyCompatible: the caller gets the whole list, and no game is looked up for
    // narrowing.
    return detail::FetchGameUploads(rc, bolvind::FetchGameUploadsParams{std::string(game_id), false, fresh});
  });
  // The handler leaves Uploads unset when there are none; callers here get an empty vector
  // instead.
  return res.Uploads.value_or(std::vector<std::shared_ptr<vestapi::Upload>>{});
}

}  // namespace endpoints::fetch
