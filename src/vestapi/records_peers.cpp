// Record descriptions of records_peers.h.
#include "vestapi/records_peers.h"

#include "core/record/describe.h"

namespace vestapi {

// Gives the peer registry entry and the signing key their JSON names, with the private scalar
// marked secret for dumps.
VESTORIA_RECORD(PeerInfo) {
  FIELD(PublicKey).Json("publicKey");
  FIELD(MultiAddrs).Json("multiAddrs");
}

VESTORIA_RECORD(ECDSAKey) {
  FIELD(ID).Json("id");
  FIELD(OrgID).Json("organisationId");
  FIELD(D).Json("d").Secret();
  FIELD(ExpiresAt).Json("expiresAt");
}

}  // namespace vestapi
