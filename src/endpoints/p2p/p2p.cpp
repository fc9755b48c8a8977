#include "endpoints/p2p/p2p.h"

#include "bolvind/messages/p2p.h"
#include "bolvind/messages/stub.h"

namespace endpoints::p2p {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, P2PEnable);
  RegisterNotFound(r, P2PDisable);
  RegisterNotFound(r, P2PEnableTransfers);
  RegisterNotFound(r, P2PDisableTransfers);
  RegisterNotFound(r, P2PPing);
}

}  // namespace endpoints::p2p
