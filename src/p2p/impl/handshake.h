// The two sides of the "/0.1.0/handshake" exchange over one stream: agree
// on an organisation key both hold, then each signs the other's nonce,
// bound to both peer ids and to the connection's TLS exporter.
//
// Thread safety: each call runs one exchange on its own stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bufpool/bufpool.h"
#include "p2p/impl/ecdsa.h"
#include "peerstates/peerstates.h"
#include "vestapi/records_peers.h"

namespace p2p::impl {

// Who is at either end of the stream, as the secure channel proved it.
struct ChannelEnds {
  std::string Self;                  // this node's id, base58
  std::string Peer;                  // the remote id, base58
  std::vector<std::byte> Exporter;  // the connection's TLS exporter
};

// The initiating exchange (steps KeyList to the final Ok), then Auth of the
// peer. REQUIRES: !keys.empty(). Throws on every failure.
void InitiateHandshake(bufpool::ReadWriter& rw, const ChannelEnds& ends, const std::vector<vestapi::ECDSAKey>& keys,
                       peerstates::Store& store);

// The answering exchange; the peer is authenticated before the final Ok is
// sent, so it is by the time the initiator returns. Throws "no keys" for an
// empty list and "cannot select shared key" when none of `keys` was
// offered.
void AnswerHandshake(bufpool::ReadWriter& rw, const ChannelEnds& ends, const std::vector<vestapi::ECDSAKey>& keys,
                     peerstates::Store& store);

struct SelectedKey {
  PrivateKey Key;
  bool First = false;
};
// The answering side's choice among `keys` for the offered ids; nullopt
// when none matches or the matching scalar does not make a key.
std::optional<SelectedKey> selectKeyFromList(int64_t key0, int64_t key1, const std::vector<vestapi::ECDSAKey>& keys);

}  // namespace p2p::impl
