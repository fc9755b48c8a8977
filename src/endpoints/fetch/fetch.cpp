#include "endpoints/fetch/fetch.h"

#include "bolvind/messages/fetch.h"
#include "bolvind/messages/stub.h"

namespace endpoints::fetch {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, FetchGame);
  RegisterNotFound(r, FetchShards);
  RegisterNotFound(r, FetchDownloadKey);
  RegisterNotFound(r, FetchGameUploads);
  RegisterNotFound(r, FetchUser);
  RegisterNotFound(r, FetchSale);
  RegisterNotFound(r, FetchCollection);
  RegisterNotFound(r, FetchCollectionGames);
  RegisterNotFound(r, FetchProfileCollections);
  RegisterNotFound(r, FetchProfileGames);
  RegisterNotFound(r, FetchProfileOwnedKeys);
  RegisterNotFound(r, FetchCommons);
  RegisterNotFound(r, FetchCaves);
  RegisterNotFound(r, FetchCave);
  RegisterNotFound(r, FetchExpireAll);
}

}  // namespace endpoints::fetch
