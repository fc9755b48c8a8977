// Fetch.Cave, Fetch.Caves, Fetch.Commons and the protocol forms of caves and
// install locations.
#include "bolvind/request_context.h"
#include "database/models/models.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/fetch/internal.h"
#include "endpoints/fetch/pager/pager.h"
#include "endpoints/system/system.h"

namespace endpoints::fetch {

std::shared_ptr<bolvind::Cave> FormatCave(orvane::Conn& conn, const std::shared_ptr<models::Cave>& cave) {
  if (!cave) return nullptr;
  auto out = std::make_shared<bolvind::Cave>();
  // First, so that a cave whose location row is gone fails here.
  out->InstallInfo.InstallFolder = cave->GetInstallFolder(conn);
  out->ID = cave->ID;
  out->Game = cave->Game;
  out->Upload = cave->Upload;
  out->Build = cave->Build;
  out->InstallInfo.InstalledSize = cave->InstalledSize;
  out->InstallInfo.InstallLocation = cave->InstallLocationID;
  out->InstallInfo.Pinned = cave->Pinned;
  out->Stats.InstalledAt = cave->InstalledAt;
  out->Stats.LastTouchedAt = cave->LastTouchedAt;
  out->Stats.SecondsRun = cave->SecondsRun;
  return out;
}

bolvind::InstallLocationSummary FormatInstallLocation(orvane::Conn& conn, const quarn::state::Consumer& consumer,
                                                      const models::InstallLocation& location) {
  bolvind::InstallLocationSummary out;
  out.ID = location.ID;
  out.Path = location.Path;
  auto sizes = std::make_shared<bolvind::InstallLocationSizeInfo>();
  // The defaults are set before anything is measured, so a failure further down leaves a summary
  // that can still be returned.
  sizes->InstalledSize = 0;
  sizes->FreeSize = -1;
  sizes->TotalSize = -1;
  // The inner coalesce counts a cave without a size as 0; the outer one turns the null that SUM
  // gives for no rows into 0.
  models::ExecRaw(
      conn, "SELECT coalesce(sum(coalesce(installed_size, 0)), 0) FROM caves WHERE install_location_id = ?",
      [&](orvane::Stmt& row) { sizes->InstalledSize = row.ColumnInt64(0); }, location.ID);
  // Both sizes are assigned only after StatFS has returned, so they stay -1 together when it
  // throws. The error ends here, and one unreadable location does not fail a whole listing.
  try {
    system::FSStats fs = system::StatFS(location.Path);
    sizes->FreeSize = fs.FreeSize;
    sizes->TotalSize = fs.TotalSize;
  } catch (const core::Error& e) {
    consumer.Warnf("Could not statFS ({}): {}", location.Path, e.Message());
  }
  out.SizeInfo = std::move(sizes);
  return out;
}

namespace detail {

using orvane::SqlValue;

// An unknown id is not an error: the result goes back with a null Cave.
bolvind::FetchCaveResult FetchCave(bolvind::RequestContext& rc, const bolvind::FetchCaveParams& params) {
  bolvind::FetchCaveResult res;
  rc.WithConn([&](database::Conn& conn) {
    auto cave = models::CaveByID(conn, params.CaveID);
    if (!cave) return;
    // Must come before FormatCave, which only copies the Game, Upload and Build pointers and loads
    // none of them.
    models::PreloadCaves(conn, cave);
    res.Cave = FormatCave(conn, cave);
  });
  return res;
}

// Collects the order and the conditions first and takes a connection only to run the query. The
// games table is joined only when the sort, the classification or the search names one of its
// columns.
bolvind::FetchCavesResult FetchCaves(bolvind::RequestContext& rc, const bolvind::FetchCavesParams& params) {
  orvane::Search search;
  bool join = false;
  const std::string& sort = params.SortBy;
  if (sort == "title") {
    // Titles run A to Z by default, while the other orders put the largest or latest first;
    // Reverse flips either. With "playTime" and Reverse set, descending equals reverse, so the
    // suffix is ASC.
    search = std::move(search).OrderBy(Order("games.title ", false, params.Reverse));
    join = true;
  } else if (sort == "playTime") {
    search = std::move(search).OrderBy(Order("caves.seconds_run ", true, params.Reverse));
  } else if (sort == "installedAt") {
    search = std::move(search).OrderBy(Order("caves.installed_at ", true, params.Reverse));
  } else if (sort == "installedSize") {
    search = std::move(search).OrderBy(Order("caves.installed_size ", true, params.Reverse));
  } else {
    // Also taken for an empty or unknown SortBy. A cave that was never touched is placed by its
    // install date instead of sorting as null.
    search = std::move(search).OrderBy(Order("coalesce(caves.last_touched_at, caves.installed_at) ", true, params.Reverse));
  }
  std::vector<orvane::Cond> conds;
  const bolvind::CavesFilters& f = params.Filters;
  if (!f.Classification.empty()) {
    conds.push_back(orvane::Eq({{"games.classification", SqlValue(f.Classification)}}));
    join = true;
  }
  if (!f.InstallLocationID.empty()) {
    conds.push_back(orvane::Eq({{"caves.install_location_id", SqlValue(f.InstallLocationID)}}));
  }
  // Zero means no game filter.
  if (f.GameID != 0) conds.push_back(orvane::Eq({{"caves.game_id", f.GameID}}));
  if (!params.Search.empty()) {
    conds.push_back(orvane::Expr("games.title LIKE ?", LikePattern(params.Search)));
    join = true;
  }
  // Done once at the end, so that a title sort combined with a search still joins the table a
  // single time.
  if (join) search = std::move(search).Join("games", "games.id = caves.game_id");

  bolvind::FetchCavesResult res;
  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::Cave>> caves;
    // No filter: the empty condition, which renders as an empty And would
    // without making one.
    orvane::Cond cond = conds.empty() ? orvane::Cond() : orvane::And(std::move(conds));
    // The pager fills one page of caves and returns the cursor for the next; preloading and
    // formatting then run for that page alone.
    res.NextCursor = pager::New(params).Fetch(conn, &caves, cond, std::move(search));
    models::PreloadCaves(conn, caves);
    std::vector<std::shared_ptr<bolvind::Cave>> items;
    for (const auto& cave : caves) items.push_back(FormatCave(conn, cave));
    // Items stays unset, not an empty list, when nothing matched.
    if (!items.empty()) res.Items = std::move(items);
  });
  return res;
}

// Answers from the database alone, with no call to the service. One connection serves the three
// selects and also the size query that FormatInstallLocation runs for each location.
bolvind::FetchCommonsResult FetchCommons(bolvind::RequestContext& rc, const bolvind::FetchCommonsParams&) {
  bolvind::FetchCommonsResult res;
  database::Conn conn = rc.GetConn();

  std::vector<std::shared_ptr<models::Cave>> caves;
  // The empty condition selects every row; the summaries then carry over only a few fields and
  // leave out the loaded game and upload.
  models::Select(conn, &caves, orvane::Cond());
  std::vector<std::shared_ptr<bolvind::CaveSummary>> cave_list;
  for (const auto& c : caves) {
    auto s = std::make_shared<bolvind::CaveSummary>();
    s->ID = c->ID;
    s->GameID = c->GameID;
    s->LastTouchedAt = c->LastTouchedAt;
    s->SecondsRun = c->SecondsRun;
    s->InstalledSize = c->InstalledSize;
    cave_list.push_back(std::move(s));
  }

  std::vector<std::shared_ptr<vestapi::DownloadKey>> keys;
  models::Select(conn, &keys, orvane::Cond());
  std::vector<std::shared_ptr<bolvind::DownloadKeySummary>> key_list;
  for (const auto& k : keys) {
    auto s = std::make_shared<bolvind::DownloadKeySummary>();
    s->ID = k->ID;
    s->GameID = k->GameID;
    s->CreatedAt = k->CreatedAt;
    key_list.push_back(std::move(s));
  }

  std::vector<std::shared_ptr<models::InstallLocation>> locations;
  models::Select(conn, &locations, orvane::Cond());
  std::vector<std::shared_ptr<bolvind::InstallLocationSummary>> location_list;
  for (const auto& l : locations) {
    location_list.push_back(
        std::make_shared<bolvind::InstallLocationSummary>(FormatInstallLocation(conn, rc.Consumer, *l)));
  }

  // As in FetchCaves, a list without entries is left unset in the result.
  if (!key_list.empty()) res.DownloadKeys = std::move(key_list);
  if (!cave_list.empty()) res.Caves = std::move(cave_list);
  if (!location_list.empty()) res.InstallLocations = std::move(location_list);
  return res;
}

}  // namespace detail

}  // namespace endpoints::fetch
