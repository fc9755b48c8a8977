#include "endpoints/search/search.h"

#include "bolvind/messages/profile.h"
#include "bolvind/messages/stub.h"

namespace endpoints::search {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, SearchGames);
  RegisterNotFound(r, SearchUsers);
}

}  // namespace endpoints::search
