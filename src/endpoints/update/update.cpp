#include "endpoints/update/update.h"

#include "bolvind/messages/downloads.h"
#include "bolvind/messages/stub.h"

namespace endpoints::update {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, CheckUpdate);
  RegisterNotFound(r, SnoozeCave);
}

}  // namespace endpoints::update
