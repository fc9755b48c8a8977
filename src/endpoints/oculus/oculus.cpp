#include "endpoints/oculus/oculus.h"

#include "bolvind/messages/p2p.h"
#include "bolvind/messages/stub.h"

namespace endpoints::oculus {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, OculusRegisterDevice);
  RegisterNotFound(r, OculusGetCaves);
  RegisterNotFound(r, OculusSetCave);
}

}  // namespace endpoints::oculus
