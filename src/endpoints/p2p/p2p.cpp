/*
 * Passes each request on to the peer node in the request context, which may be absent. Switching
 * on and pinging go through Node(), which throws when there is no node, while switching off
 * without a node simply succeeds. Enable also demands at least one stored profile.
 */
#include "endpoints/p2p/p2p.h"

#include "bolvind/messages/p2p.h"
#include "bolvind/request_context.h"
#include "database/models/queries.h"
#include "p2p/p2p.h"

namespace endpoints::p2p {

namespace {

::p2p::Service& Node(bolvind::RequestContext& rc) {
  if (!rc.P2PNode) throw ::p2p::ErrNotEnabled();
  return *rc.P2PNode;
}

bolvind::P2PEnableResult Enable(bolvind::RequestContext& rc, const bolvind::P2PEnableParams&) {
  bool logged_in = rc.WithConnBool([](database::Conn& conn) { return !models::AllProfiles(conn).empty(); });
  // Checked before Node(), so a caller without a profile gets this error even when there is no
  // node either.
  if (!logged_in) throw core::New("not logged in");
  Node(rc).Enable();
  return {};
}

bolvind::P2PDisableResult Disable(bolvind::RequestContext& rc, const bolvind::P2PDisableParams&) {
  if (rc.P2PNode) rc.P2PNode->Disable();
  return {};
}

bolvind::P2PEnableTransfersResult EnableTransfers(bolvind::RequestContext& rc,
                                                  const bolvind::P2PEnableTransfersParams&) {
  Node(rc).EnableTransfers();
  return {};
}

bolvind::P2PDisableTransfersResult DisableTransfers(bolvind::RequestContext& rc,
                                                    const bolvind::P2PDisableTransfersParams&) {
  if (rc.P2PNode) rc.P2PNode->DisableTransfers();
  return {};
}

bolvind::P2PPingResult Ping(bolvind::RequestContext& rc, const bolvind::P2PPingParams&) {
  ::p2p::Service& node = Node(rc);
  bolvind::P2PPingResult res;
  res.MyID = node.MyID();
  // Each record of the node is copied into the protocol's own PeerInfo type, in the order the node
  // gave them; without peers the loop adds nothing to the reply.
  for (const ::p2p::PeerInfo& peer : node.PingPeers(rc.Ctx)) {
    auto info = std::make_shared<bolvind::PeerInfo>();
    info->ID = peer.ID;
    info->Addresses = peer.Addrs;
    info->Latency = peer.Latency;
    res.Peers.push_back(std::move(info));
  }
  return res;
}

}  // namespace

void Register(bolvind::messages::router& r) {
  bolvind::messages::P2PEnable.Register(r, &Enable);
  bolvind::messages::P2PDisable.Register(r, &Disable);
  bolvind::messages::P2PEnableTransfers.Register(r, &EnableTransfers);
  bolvind::messages::P2PDisableTransfers.Register(r, &DisableTransfers);
  bolvind::messages::P2PPing.Register(r, &Ping);
}

}  // namespace endpoints::p2p
