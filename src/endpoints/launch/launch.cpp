#include "endpoints/launch/launch.h"

#include "bolvind/messages/launch.h"
#include "bolvind/messages/stub.h"

namespace endpoints::launch {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, Launch);
}

}  // namespace endpoints::launch
