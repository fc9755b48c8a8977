// The organisation's peer registry and signing key, as the web API holds
// them (for the peer node).
//
// Plain values with public fields (descriptions in records_peers.cpp).
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"

namespace vestapi {

// One machine of the organisation on the local network, as registered with
// the service. Not stored.
struct PeerInfo {
  std::string PublicKey;                // "publicKey": the peer id in base58
  std::vector<std::string> MultiAddrs;  // "multiAddrs": multiaddress texts
};
VESTORIA_RECORD_DECL(PeerInfo);

// The organisation's signing key for peer authentication; stored in
// `ecdsa_keys`. D is a secret: never logged or shown (masked in dumps).
struct ECDSAKey {
  int64_t ID = 0;     // "id"
  int64_t OrgID = 0;  // "organisationId"
  std::string D;      // "d": the private scalar, hexadecimal, big-endian
  std::optional<core::Time> ExpiresAt;  // "expiresAt"
};
VESTORIA_RECORD_DECL(ECDSAKey);

}  // namespace vestapi
