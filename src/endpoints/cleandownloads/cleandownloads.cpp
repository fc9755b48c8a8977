#include "endpoints/cleandownloads/cleandownloads.h"

#include "bolvind/messages/downloads.h"
#include "bolvind/messages/stub.h"

namespace endpoints::cleandownloads {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, CleanDownloadsSearch);
  RegisterNotFound(r, CleanDownloadsApply);
}

}  // namespace endpoints::cleandownloads
