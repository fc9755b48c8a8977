// Shared by the Fetch handlers' files; not a public header.
#pragma once

#include <string>
#include <string_view>

#include "bolvind/types_fetch.h"
#include "orvane/builder.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace orvane {
class Conn;
}  // namespace orvane

namespace endpoints::fetch::detail {

// The LIKE pattern of a search text: wrapped in "%" unless it already
// begins or ends with one.
std::string LikePattern(std::string_view search);

// An order term with its direction: `term` + "ASC"/"DESC", the default
// `descending` flipped by `reverse`.
orvane::RawSql Order(const char* term, bool descending, bool reverse);

// "<column> NOT IN (?,?,...)" over `values`; REQUIRES: values not empty.
orvane::Cond NotIn(const char* column, std::vector<orvane::SqlValue> values);

// The handler once more with "fresh" set: what the requests that turn a
// missing object into a fetch answer instead.
template <class P, class R>
R AgainFresh(bolvind::RequestContext& rc, P params, R (*handler)(bolvind::RequestContext&, const P&)) {
  params.Fresh = true;
  return handler(rc, params);
}

bolvind::FetchGameResult FetchGame(bolvind::RequestContext& rc, const bolvind::FetchGameParams& params);
bolvind::FetchShardsResult FetchShards(bolvind::RequestContext& rc, const bolvind::FetchShardsParams& params);
bolvind::FetchGameUploadsResult FetchGameUploads(bolvind::RequestContext& rc,
                                                 const bolvind::FetchGameUploadsParams& params);
bolvind::FetchUserResult FetchUser(bolvind::RequestContext& rc, const bolvind::FetchUserParams& params);
bolvind::FetchSaleResult FetchSale(bolvind::RequestContext& rc, const bolvind::FetchSaleParams& params);
bolvind::FetchCollectionResult FetchCollection(bolvind::RequestContext& rc,
                                               const bolvind::FetchCollectionParams& params);
bolvind::FetchCollectionGamesResult FetchCollectionGames(bolvind::RequestContext& rc,
                                                         const bolvind::FetchCollectionGamesParams& params);
bolvind::FetchProfileCollectionsResult FetchProfileCollections(bolvind::RequestContext& rc,
                                                               const bolvind::FetchProfileCollectionsParams& params);
bolvind::FetchProfileGamesResult FetchProfileGames(bolvind::RequestContext& rc,
                                                   const bolvind::FetchProfileGamesParams& params);
bolvind::FetchProfileOwnedKeysResult FetchProfileOwnedKeys(bolvind::RequestContext& rc,
                                                           const bolvind::FetchProfileOwnedKeysParams& params);
bolvind::FetchCommonsResult FetchCommons(bolvind::RequestContext& rc, const bolvind::FetchCommonsParams& params);
bolvind::FetchCaveResult FetchCave(bolvind::RequestContext& rc, const bolvind::FetchCaveParams& params);
bolvind::FetchCavesResult FetchCaves(bolvind::RequestContext& rc, const bolvind::FetchCavesParams& params);
bolvind::FetchExpireAllResult FetchExpireAll(bolvind::RequestContext& rc, const bolvind::FetchExpireAllParams& params);
bolvind::FetchDownloadKeyResult FetchDownloadKey(bolvind::RequestContext& rc,
                                                 const bolvind::FetchDownloadKeyParams& params);

}  // namespace endpoints::fetch::detail
