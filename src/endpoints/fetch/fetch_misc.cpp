// Fetch.User, Fetch.Sale, Fetch.DownloadKey and Fetch.ExpireAll.
#include "bolvind/request_context.h"
#include "core/clock.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "endpoints/fetch/internal.h"
#include "endpoints/fetch/lazyfetch/lazyfetch.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"

namespace endpoints::fetch::detail {

using orvane::SqlValue;

// Reads the user from the database after the optional web fetch. When no row is found and the
// request was not fresh, AgainFresh runs this handler again with Fresh set; the !params.Fresh test
// ends it there, so a user that is still missing comes back as a null User.
bolvind::FetchUserResult FetchUser(bolvind::RequestContext& rc, const bolvind::FetchUserParams& params) {
  bolvind::FetchUserResult res;
  lazyfetch::Do(rc, models::FetchTargetForUser(params.UserID), params, res, [&](lazyfetch::Targets&) {
    auto pc = rc.ProfileClient(params.ProfileID);
    vestapi::GetUserResponse r = pc.Client->GetUser({params.UserID});
    // A reply without a user saves nothing, but the task still returns normally, so the target is
    // marked as fetched all the same.
    if (r.User) rc.WithConn([&](database::Conn& conn) { models::Save(conn, r.User); });
  });
  rc.WithConn([&](database::Conn& conn) { res.User = models::UserByID(conn, params.UserID); });
  if (!res.User && !params.Fresh) return AgainFresh(rc, params, &FetchUser);
  return res;
}

bolvind::FetchSaleResult FetchSale(bolvind::RequestContext& rc, const bolvind::FetchSaleParams& params) {
  bolvind::FetchSaleResult res;
  core::Time now = rc.Ctx.GetClock().Now();
  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<vestapi::Sale>> sales;
    // Highest rate first, so the loop can stop at the first sale still running: with rates 50
    // (ended), 30 and 10 (both running) it returns the one at 30. A sale ending exactly now counts
    // as over.
    models::Select(conn, &sales, orvane::Eq({{"game_id", params.GameID}}), orvane::Search().OrderBy("rate DESC"));
    // End dates are compared as times: their text does not order correctly
    // across fraction lengths and zone offsets.
    for (const auto& s : sales) {
      if (s && s->EndDate.Sub(now).Nanoseconds() > 0) {
        res.Sale = s;
        break;
      }
    }
  });
  return res;
}

bolvind::FetchDownloadKeyResult FetchDownloadKey(bolvind::RequestContext& rc,
                                                 const bolvind::FetchDownloadKeyParams& params) {
  bolvind::FetchDownloadKeyResult res;
  database::Conn conn = rc.GetConn();
  // Leaves DownloadKey null when there is no row. It runs a second time after the owned-keys
  // fetch, to find a key which that fetch has stored.
  auto read = [&] {
    auto key = std::make_shared<vestapi::DownloadKey>();
    if (models::SelectOne(conn, key.get(), orvane::Eq({{"id", params.DownloadKeyID}}))) res.DownloadKey = key;
  };
  read();
  if (res.DownloadKey) return res;
  bolvind::FetchProfileOwnedKeysParams walk;
  walk.ProfileID = params.ProfileID;
  walk.Limit = 1;
  walk.Fresh = true;
  FetchProfileOwnedKeys(rc, walk);
  read();
  return res;
}

bolvind::FetchExpireAllResult FetchExpireAll(bolvind::RequestContext& rc, const bolvind::FetchExpireAllParams&) {
  // The condition 1 is true for every row, so this empties the FetchInfo table and leaves the
  // stored catalogue objects alone.
  rc.WithConn([](database::Conn& conn) { models::Delete<models::FetchInfo>(conn, orvane::Expr("1")); });
  return {};
}

}  // namespace endpoints::fetch::detail
