/*
 * Builds the SQL fragments that the fetch handlers share and binds the Fetch messages to their
 * handlers. Column names and order terms are spliced into raw SQL text, so they must come from the
 * code itself, while values travel as bound parameters.
 */
#include "endpoints/fetch/fetch.h"

#include <cassert>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "bolvind/messages/fetch.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "endpoints/fetch/internal.h"

namespace endpoints::fetch {

namespace detail {

// "foo" becomes "%foo%", while "foo%" stays as it is and so matches only at the start.
std::string LikePattern(std::string_view search) {
  if (search.starts_with('%') || search.ends_with('%')) return std::string(search);
  return fmt::format("%{}%", search);
}

// The term must end in a space, as the suffix is glued on: "games.title ", not descending but
// reversed, gives "games.title DESC".
orvane::RawSql Order(const char* term, bool descending, bool reverse) {
  std::string_view suffix = (descending != reverse) ? "DESC" : "ASC";
  std::string text;
  text.reserve(std::strlen(term) + suffix.size());
  text.append(term).append(suffix);
  return orvane::RawSql::Trusted(std::move(text));
}

// One placeholder per value, so three values give "(?,?,?)". Callers must handle an empty list
// themselves.
orvane::Cond NotIn(const char* column, std::vector<orvane::SqlValue> values) {
  assert(!values.empty());
  std::string sql = std::string(column) + " NOT IN (";
  for (size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return orvane::Expr(orvane::RawSql::Trusted(std::move(sql)), std::move(values));
}

}  // namespace detail

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  bolvind::messages::FetchGame.Register(r, &detail::FetchGame);
  bolvind::messages::FetchShards.Register(r, &detail::FetchShards);
  bolvind::messages::FetchGameUploads.Register(r, &detail::FetchGameUploads);
  bolvind::messages::FetchUser.Register(r, &detail::FetchUser);
  bolvind::messages::FetchSale.Register(r, &detail::FetchSale);
  bolvind::messages::FetchCollection.Register(r, &detail::FetchCollection);
  bolvind::messages::FetchCollectionGames.Register(r, &detail::FetchCollectionGames);
  bolvind::messages::FetchProfileCollections.Register(r, &detail::FetchProfileCollections);
  bolvind::messages::FetchProfileGames.Register(r, &detail::FetchProfileGames);
  bolvind::messages::FetchProfileOwnedKeys.Register(r, &detail::FetchProfileOwnedKeys);
  bolvind::messages::FetchCommons.Register(r, &detail::FetchCommons);
  bolvind::messages::FetchCave.Register(r, &detail::FetchCave);
  bolvind::messages::FetchCaves.Register(r, &detail::FetchCaves);
  bolvind::messages::FetchExpireAll.Register(r, &detail::FetchExpireAll);
  bolvind::messages::FetchDownloadKey.Register(r, &detail::FetchDownloadKey);
}

}  // namespace endpoints::fetch
