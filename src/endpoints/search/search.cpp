/*
 * Runs both searches through one template: read stored matches, ask the service, save the remote
 * rows whose ids were among those matches, read again, then append the rest. Games and Users
 * supply only the SQL condition and the remote call, and return an empty answer at once for an
 * empty query. The database connection is borrowed per step, so none is held during the remote
 * call.
 */
#include "endpoints/search/search.h"

#include <set>

#include "bolvind/messages/profile.h"
#include "bolvind/request_context.h"
#include "core/log.h"
#include "database/models/models.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"
#include "webrig/neterr/neterr.h"

namespace endpoints::search {

namespace {

// Stored rows shown at most, before the remote ones.
constexpr int64_t kLocalLimit = 4;
// Remote rows are appended while the answer holds at most this many.
constexpr size_t kAppendWhileAtMost = 15;

template <class T>
using List = std::vector<std::shared_ptr<T>>;

// The shared algorithm; `cond` matches the stored rows of the query,
// `remote` asks the service for page 1.
template <class T>
List<T> Run(bolvind::RequestContext& rc, int64_t profile_id, const orvane::Cond& cond,
            const std::function<List<T>(vestapi::Client&)>& remote) {
  auto local = [&] {
    List<T> rows;
    rc.WithConn([&](database::Conn& conn) { models::Select(conn, &rows, cond, orvane::Search().Limit(kLocalLimit)); });
    return rows;
  };
  // Read before the remote call, so that an answer is ready if the service cannot be reached.
  List<T> result = local();

  auto pc = rc.ProfileClient(profile_id);
  List<T> found;
  try {
    found = remote(*pc.Client);
  } catch (const core::Error& e) {
    // Only network errors lead to the local answer; any other core::Error goes on to the caller.
    if (!webrig::neterr::IsNetworkError(e)) throw;
    core::log::Println("Seemingly offline, returning local results only");
    return result;
  }

  std::set<int64_t> known;
  // Holds the ids of the few rows just read, not of the whole table.
  for (const auto& r : result) known.insert(r->ID);
  List<T> refresh;
  for (const auto& f : found) {
    if (f && known.count(f->ID)) refresh.push_back(f);
  }
  // Only rows among the local matches are written back; other remote rows appear in the answer but
  // are not stored here.
  if (!refresh.empty()) rc.WithConn([&](database::Conn& conn) { models::Save(conn, refresh); });

  // Read again so that the answer carries the fields just saved.
  result = local();
  for (const auto& f : found) {
    if (!f || known.count(f->ID)) continue;
    // The size is tested before each append: with 4 local rows and 20 new remote ones, rows are
    // added at sizes 4 to 15, which makes 16 in all.
    if (result.size() > kAppendWhileAtMost) break;
    result.push_back(f);
  }
  return result;
}

// Matches the query anywhere in the text: "cat" becomes "%cat%".
std::string Pattern(const std::string& query) { return "%" + query + "%"; }

bolvind::SearchGamesResult Games(bolvind::RequestContext& rc, const bolvind::SearchGamesParams& params) {
  bolvind::SearchGamesResult res;
  if (params.Query.empty()) return res;
  auto games = Run<vestapi::Game>(rc, params.ProfileID, orvane::Expr("lower(title) LIKE ?", Pattern(params.Query)),
                                  [&](vestapi::Client& c) {
                                    return c.SearchGames({params.Query, 1}).Games;
                                  });
  if (!games.empty()) res.Games = std::move(games);
  return res;
}

bolvind::SearchUsersResult Users(bolvind::RequestContext& rc, const bolvind::SearchUsersParams& params) {
  bolvind::SearchUsersResult res;
  if (params.Query.empty()) return res;
  std::string p = Pattern(params.Query);
  auto users = Run<vestapi::User>(rc, params.ProfileID,
                                  orvane::Expr("lower(display_name) LIKE ? OR lower(username) LIKE ?", p, p),
                                  [&](vestapi::Client& c) {
                                    return c.SearchUsers({params.Query, 1}).Users;
                                  });
  if (!users.empty()) res.Users = std::move(users);
  return res;
}

}  // namespace

void Register(bolvind::messages::router& r) {
  bolvind::messages::SearchGames.Register(r, &Games);
  bolvind::messages::SearchUsers.Register(r, &Users);
}

}  // namespace endpoints::search
