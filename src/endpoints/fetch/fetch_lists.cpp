// Fetch.Collection, Fetch.Collection.Games and the three profile lists.
#include <set>

#include <fmt/format.h>

#include "bolvind/request_context.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "endpoints/fetch/internal.h"
#include "endpoints/fetch/lazyfetch/lazyfetch.h"
#include "endpoints/fetch/pager/pager.h"
#include "quarn/werrors/werrors.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"

namespace endpoints::fetch::detail {

namespace {

using orvane::Assoc;
using orvane::AssocReplace;
using orvane::SqlValue;

// Between two pages of a walk.
void CheckCancelled(bolvind::RequestContext& rc) {
  // Leaves the walk by exception, so the caller's final replacing save is not reached, while pages
  // saved earlier stay stored.
  if (rc.Ctx.Err()) throw quarn::werrors::ErrCancelled();
}

// Walks pages 1, 2, ... of a listing until a page holds no entry. A service
// that keeps sending pages whose entries are all known already would make
// the walk run for ever, so such a page ends it too, with a warning.
// `fetch_page` returns one page; `key_of` names an entry; `save` stores the
// list gathered so far.
template <class T>
std::vector<std::shared_ptr<T>> WalkPages(bolvind::RequestContext& rc, const char* log_format,
                                          const std::function<std::vector<std::shared_ptr<T>>(int64_t)>& fetch_page,
                                          const std::function<int64_t(const T&)>& key_of,
                                          const std::function<void(const std::vector<std::shared_ptr<T>>&)>& save) {
  std::vector<std::shared_ptr<T>> gathered;
  std::set<int64_t> seen;
  for (int64_t page = 1;; ++page) {
    // Checked before each request, the first included, so a cancelled walk asks for no further
    // page.
    CheckCancelled(rc);
    rc.Consumer.Infof(fmt::runtime(log_format), page);
    std::vector<std::shared_ptr<T>> entries = fetch_page(page);
    if (entries.empty()) break;
    size_t fresh = 0;
    for (auto& e : entries) {
      // Drops null entries and keys already gathered. If page 1 brings 5 and 7 and page 2 brings 7
      // and 9, page 2 adds only 9 and fresh is 1; a page 3 with just 9 leaves fresh at 0 and ends
      // the walk.
      if (!e || !seen.insert(key_of(*e)).second) continue;
      gathered.push_back(std::move(e));
      ++fresh;
    }
    if (fresh == 0) {
      rc.Consumer.Warnf("Page {} brought no new entry, ending the listing there", page);
      break;
    }
    // Passes everything gathered so far, not only the new page, because the callers assign it as
    // the whole association before saving. A later failure then loses at most the page in hand.
    save(gathered);
  }
  return gathered;
}

// Falls back to the loaded game when the id field is 0. With neither present the result is 0, and
// since WalkPages uses this as its key for collection games, only the first such entry is kept.
int64_t GameIDOf(const vestapi::CollectionGame& cg) { return cg.GameID != 0 || !cg.Game ? cg.GameID : cg.Game->ID; }
// The same fallback for keys. It only names the game targets here, as the walk over owned keys
// goes by the key's own id.
int64_t GameIDOf(const vestapi::DownloadKey& k) { return k.GameID != 0 || !k.Game ? k.GameID : k.Game->ID; }

// Conditions joined by AND; `join` tells whether the games (or
// collections) table is needed.
struct Query {
  std::vector<orvane::Cond> conds;
  bool join = false;
  orvane::Search search;

  // The column is expected to belong to the joined table, so a search always asks for the join.
  // The text itself is bound as a parameter; only the column name enters the SQL.
  void Search(std::string_view text, const char* column) {
    if (text.empty()) return;
    conds.push_back(orvane::Expr(orvane::RawSql::Trusted(std::string(column) + " LIKE ?"), LikePattern(text)));
    join = true;
  }
  // The order term: the games' title (needs the join) or `other`.
  void OrderByTitleOr(bool title, const char* other, bool other_descending, bool reverse) {
    search = search.OrderBy(title ? Order("games.title ", false, reverse) : Order(other, other_descending, reverse));
    // The flag is only ever raised, so the filter, search and order steps may run in any sequence
    // before Finish.
    join = join || title;
  }
  // The "installed" and classification filters of a games listing whose
  // rows' game id is `game_id_column`.
  template <class F>
  void GameFilters(const F& filters, std::string_view game_id_column) {
    // A subquery needs no join and keeps one row per listed game, where joining caves would repeat
    // a game that is installed twice.
    if (filters.Installed) {
      conds.push_back(orvane::Expr(orvane::RawSql::Trusted(
          fmt::format("exists (select 1 from caves where caves.game_id = {})", game_id_column))));
    }
    if (!filters.Classification.empty()) {
      conds.push_back(orvane::Eq({{"games.classification", SqlValue(filters.Classification)}}));
      join = true;
    }
  }
  // Call it last: it reads the join flag, and a filter added afterwards could name a table that
  // the query lacks.
  orvane::Search Finish(orvane::RawSql table, orvane::RawSql on) const {
    return join ? search.Join(std::move(table), std::move(on)) : search;
  }
};

}  // namespace

// Refreshes the collection's own row. Its games are a separate listing with a separate target,
// handled by FetchCollectionGames.
bolvind::FetchCollectionResult FetchCollection(bolvind::RequestContext& rc,
                                               const bolvind::FetchCollectionParams& params) {
  bolvind::FetchCollectionResult res;
  lazyfetch::Do(rc, models::FetchTargetForCollection(params.CollectionID), params, res, [&](lazyfetch::Targets&) {
    auto pc = rc.ProfileClient(params.ProfileID);
    vestapi::GetCollectionResponse r = pc.Client->GetCollection({params.CollectionID});
    if (!r.Collection) return;
    // The collection goes to Save without games, so this request does not touch the list that
    // FetchCollectionGames stores.
    r.Collection->CollectionGames.clear();
    // The connection is taken only now, after the service has answered, and not held during the
    // network call.
    rc.WithConn([&](database::Conn& conn) { models::Save(conn, r.Collection); });
  });
  rc.WithConn([&](database::Conn& conn) { res.Collection = models::CollectionByID(conn, params.CollectionID); });
  // Nothing stored even though the target may have counted as fresh: ask once more, this time
  // fresh. A request that was fresh already returns a null Collection.
  if (!res.Collection && !params.Fresh) return AgainFresh(rc, params, &FetchCollection);
  return res;
}

// Two phases: a refresh that walks the service's pages into the database, then a query that sorts,
// filters and pages over the stored rows. The client's paging is therefore independent of the
// service's.
bolvind::FetchCollectionGamesResult FetchCollectionGames(bolvind::RequestContext& rc,
                                                         const bolvind::FetchCollectionGamesParams& params) {
  bolvind::FetchCollectionGamesResult res;
  lazyfetch::Do(
      rc, models::FetchTargetForCollectionGames(params.CollectionID), params, res, [&](lazyfetch::Targets& targets) {
        auto pc = rc.ProfileClient(params.ProfileID);
        // Stands for the collection in the saves; never written itself.
        auto bare = std::make_shared<vestapi::Collection>();
        bare->ID = params.CollectionID;
        auto gathered = WalkPages<vestapi::CollectionGame>(
            rc, "Fetching page {} (of unknown)",
            [&](int64_t page) {
              return pc.Client->GetCollectionGames({params.CollectionID, page}).CollectionGames;
            },
            [](const vestapi::CollectionGame& cg) { return GameIDOf(cg); },
            [&](const std::vector<std::shared_ptr<vestapi::CollectionGame>>& so_far) {
              bare->CollectionGames = so_far;
              rc.WithConn([&](database::Conn& conn) {
                // Saves made during the walk use Assoc and not AssocReplace, because the list is
                // still partial and entries from later pages must not be taken for removed ones.
                models::Save(conn, bare, orvane::OmitRoot(), Assoc("CollectionGames", Assoc("Game", Assoc("Sale"))));
              });
            });
        // The games came along with the listing and have been saved, so each is added as a target
        // too.
        for (const auto& cg : gathered) targets.Add(models::FetchTargetForGame(std::to_string(GameIDOf(*cg))));
        bare->CollectionGames = gathered;
        rc.WithConn([&](database::Conn& conn) {
          // Only here is the list complete, so only here may it replace the stored one and drop
          // the games that have left the collection.
          models::Save(conn, bare, orvane::OmitRoot(), AssocReplace("CollectionGames"));
        });
      });

  Query q;
  q.conds.push_back(orvane::Eq({{"collection_games.collection_id", params.CollectionID}}));
  // Without a title sort the highest position comes first; Reverse starts from position 0.
  q.OrderByTitleOr(params.SortBy == "title", "collection_games.position ", true, params.Reverse);
  q.GameFilters(params.Filters, "collection_games.game_id");
  q.Search(params.Search, "games.title");

  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<vestapi::CollectionGame>> rows;
    res.NextCursor = pager::New(params).Fetch(conn, &rows, orvane::And(q.conds),
                                              q.Finish("games", "games.id = collection_games.game_id"));
    // Loads games for the rows of this page only; the join above serves sorting and filtering and
    // does not fill Game.
    models::Preload(conn, rows, Assoc("Game"));
    if (!rows.empty()) res.Items = std::move(rows);
  });
  return res;
}

bolvind::FetchProfileCollectionsResult FetchProfileCollections(bolvind::RequestContext& rc,
                                                               const bolvind::FetchProfileCollectionsParams& params) {
  // Needed before the lazy fetch, even when the stored list is fresh, since the profile's id names
  // the target and limits the query below.
  auto pc = rc.ProfileClient(params.ProfileID);
  bolvind::FetchProfileCollectionsResult res;
  lazyfetch::Do(rc, models::FetchTargetForProfileCollections(pc.Profile->ID), params, res,
                [&](lazyfetch::Targets& targets) {
                  vestapi::ListProfileCollectionsResponse r = pc.Client->ListProfileCollections();
                  // Rebuilt from nothing, as the list replaces the stored one as a whole and
                  // leftovers would be saved again.
                  pc.Profile->ProfileCollections.clear();
                  int64_t position = 0;
                  for (const auto& c : r.Collections) {
                    if (!c) continue;
                    // As in FetchCollection, games are kept out of this save.
                    c->CollectionGames.clear();
                    auto entry = std::make_shared<models::ProfileCollection>();
                    entry->CollectionID = c->ID;
                    entry->Collection = c;
                    entry->ProfileID = pc.Profile->ID;
                    // Skipped nulls use up no position, so the stored order has no gaps.
                    entry->Position = position++;
                    pc.Profile->ProfileCollections.push_back(std::move(entry));
                    targets.Add(models::FetchTargetForCollection(c->ID));
                  }
                  rc.WithConn([&](database::Conn& conn) {
                    // No OmitRoot, unlike the saves of profile games and owned keys, so the
                    // profile row is written along with its entries.
                    models::Save(conn, pc.Profile, AssocReplace("ProfileCollections", Assoc("Collection")));
                  });
                });

  Query q;
  q.conds.push_back(orvane::Eq({{"profile_collections.profile_id", pc.Profile->ID}}));
  // Both of these orders use columns of the collections table and so need the join, while the
  // default position order does not.
  if (params.SortBy == "updatedAt") {
    q.search = q.search.OrderBy(Order("collections.updated_at ", true, params.Reverse));
    q.join = true;
  } else if (params.SortBy == "title") {
    q.search = q.search.OrderBy(Order("collections.title ", false, params.Reverse));
    q.join = true;
  } else {
    q.search = q.search.OrderBy(Order("profile_collections.position ", false, params.Reverse));
  }
  q.Search(params.Search, "collections.title");

  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::ProfileCollection>> rows;
    res.NextCursor =
        pager::New(params).Fetch(conn, &rows, orvane::And(q.conds),
                                 q.Finish("collections", "collections.id = profile_collections.collection_id"));
    models::Preload(conn, rows, Assoc("Collection"));
    std::vector<std::shared_ptr<vestapi::Collection>> items;
    for (const auto& row : rows) {
      // An entry whose collection is not stored is left out, so a page can be shorter than the
      // rows fetched. The cursor was already set from the rows and is not affected.
      if (row->Collection) items.push_back(row->Collection);
    }
    if (!items.empty()) res.Items = std::move(items);
  });
  return res;
}

bolvind::FetchProfileGamesResult FetchProfileGames(bolvind::RequestContext& rc,
                                                   const bolvind::FetchProfileGamesParams& params) {
  auto pc = rc.ProfileClient(params.ProfileID);
  bolvind::FetchProfileGamesResult res;
  lazyfetch::Do(rc, models::FetchTargetForProfileGames(pc.Profile->ID), params, res, [&](lazyfetch::Targets& targets) {
    vestapi::ListProfileGamesResponse r = pc.Client->ListProfileGames();
    pc.Profile->ProfileGames.clear();
    int64_t position = 0;
    // An unset list is read as empty; the save below then replaces the stored entries with none.
    for (const auto& g : r.Games.value_or(std::vector<std::shared_ptr<vestapi::Game>>{})) {
      if (!g) continue;
      auto entry = std::make_shared<models::ProfileGame>();
      entry->GameID = g->ID;
      entry->Game = g;
      entry->ProfileID = pc.Profile->ID;
      entry->Position = position++;
      // Published and the counts are copied onto the profile's own entry. The query can sort and
      // filter on them without joining games, and the answer is built from these copies.
      entry->Published = g->Published;
      entry->ViewsCount = g->ViewsCount;
      entry->PurchasesCount = g->PurchasesCount;
      entry->DownloadsCount = g->DownloadsCount;
      pc.Profile->ProfileGames.push_back(std::move(entry));
      targets.Add(models::FetchTargetForGame(std::to_string(g->ID)));
    }
    rc.WithConn([&](database::Conn& conn) {
      // The whole listing arrives in one answer, so it can replace the stored entries straight
      // away, with no interim saves.
      models::Save(conn, pc.Profile, orvane::OmitRoot(), AssocReplace("ProfileGames", Assoc("Game")));
    });
  });

  Query q;
  q.conds.push_back(orvane::Eq({{"profile_games.profile_id", pc.Profile->ID}}));
  const std::string& sort = params.SortBy;
  // Counts sort with the highest first, and title and position ascending, each flipped by Reverse.
  // An unknown SortBy falls through to the position order.
  if (sort == "title") {
    q.search = q.search.OrderBy(Order("games.title ", false, params.Reverse));
    q.join = true;
  } else if (sort == "views") {
    q.search = q.search.OrderBy(Order("profile_games.views_count ", true, params.Reverse));
  } else if (sort == "downloads") {
    q.search = q.search.OrderBy(Order("profile_games.downloads_count ", true, params.Reverse));
  } else if (sort == "purchases") {
    q.search = q.search.OrderBy(Order("profile_games.purchases_count ", true, params.Reverse));
  } else {
    q.search = q.search.OrderBy(Order("profile_games.position ", false, params.Reverse));
  }
  // Any other value, the empty one included, adds no condition and shows drafts and published
  // games alike.
  if (params.Filters.Visibility == "draft") {
    q.conds.push_back(orvane::Eq({{"profile_games.published", 0}}));
  } else if (params.Filters.Visibility == "published") {
    q.conds.push_back(orvane::Eq({{"profile_games.published", 1}}));
  }
  if (params.Filters.PaidStatus == "free") {
    // The price is stored on the game and not on the profile entry, hence the join for either
    // choice.
    q.conds.push_back(orvane::Eq({{"games.min_price", 0}}));
    q.join = true;
  } else if (params.Filters.PaidStatus == "paid") {
    q.conds.push_back(orvane::Expr("games.min_price <> ?", 0));
    q.join = true;
  }
  q.Search(params.Search, "games.title");

  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::ProfileGame>> rows;
    res.NextCursor = pager::New(params).Fetch(conn, &rows, orvane::And(q.conds),
                                              q.Finish("games", "games.id = profile_games.game_id"));
    models::Preload(conn, rows, Assoc("Game"));
    std::vector<std::shared_ptr<bolvind::ProfileGame>> items;
    for (const auto& row : rows) {
      auto item = std::make_shared<bolvind::ProfileGame>();
      // Unlike the collections list, a row whose game is not stored is kept: the item then has a
      // null Game but still carries its counts.
      item->Game = row->Game;
      item->ViewsCount = row->ViewsCount;
      item->DownloadsCount = row->DownloadsCount;
      item->PurchasesCount = row->PurchasesCount;
      item->Published = row->Published;
      items.push_back(std::move(item));
    }
    if (!items.empty()) res.Items = std::move(items);
  });
  return res;
}

// Follows the pattern of FetchCollectionGames: save page by page, replace at the end, then answer
// from the stored rows.
bolvind::FetchProfileOwnedKeysResult FetchProfileOwnedKeys(bolvind::RequestContext& rc,
                                                           const bolvind::FetchProfileOwnedKeysParams& params) {
  auto pc = rc.ProfileClient(params.ProfileID);
  bolvind::FetchProfileOwnedKeysResult res;
  lazyfetch::Do(
      rc, models::FetchTargetForProfileOwnedKeys(pc.Profile->ID), params, res, [&](lazyfetch::Targets& targets) {
        auto& profile = pc.Profile;
        // Emptied so that the first save holds only what this walk has gathered.
        profile->OwnedKeys.clear();
        // Entries are told apart by key id, not by game, so two keys for the same game both stay
        // in the list.
        auto gathered = WalkPages<vestapi::DownloadKey>(
            rc, "Fetching page {}", [&](int64_t page) { return pc.Client->ListProfileOwnedKeys({page}).OwnedKeys; },
            [](const vestapi::DownloadKey& k) { return k.ID; },
            [&](const std::vector<std::shared_ptr<vestapi::DownloadKey>>& so_far) {
              profile->OwnedKeys = so_far;
              rc.WithConn([&](database::Conn& conn) {
                // Interim save of a partial list, without replacing; OmitRoot leaves the profile
                // row itself unwritten.
                models::Save(conn, profile, orvane::OmitRoot(), Assoc("OwnedKeys", Assoc("Game")));
              });
            });
        // Two keys for one game name the same target twice.
        for (const auto& k : gathered) targets.Add(models::FetchTargetForGame(std::to_string(GameIDOf(*k))));
        profile->OwnedKeys = gathered;
        rc.WithConn([&](database::Conn& conn) {
          // Reached only when the walk ended without an exception, so a cancelled or failed walk
          // never removes stored keys.
          models::Save(conn, profile, orvane::OmitRoot(), AssocReplace("OwnedKeys", Assoc("Game")));
        });
      });

  Query q;
  // The table holds the keys of all profiles, so this condition is what limits the answer to the
  // requested one.
  q.conds.push_back(orvane::Eq({{"download_keys.owner_id", pc.Profile->ID}}));
  // Newest keys first unless the title is asked for or Reverse is set.
  q.OrderByTitleOr(params.SortBy == "title", "download_keys.created_at ", true, params.Reverse);
  q.GameFilters(params.Filters, "download_keys.game_id");
  q.Search(params.Search, "games.title");

  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<vestapi::DownloadKey>> rows;
    res.NextCursor = pager::New(params).Fetch(conn, &rows, orvane::And(q.conds),
                                              q.Finish("games", "games.id = download_keys.game_id"));
    models::Preload(conn, rows, Assoc("Game"));
    // Moved only after Preload has filled in the games; an empty page leaves Items unset.
    if (!rows.empty()) res.Items = std::move(rows);
  });
  return res;
}

}  // namespace endpoints::fetch::detail
