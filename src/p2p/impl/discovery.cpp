/*
 * Finds other nodes and authenticates them, once an hour until the node's context ends. Each round
 * first reports this machine's addresses to the service and contacts the peers it returns, five at
 * a time. If that fails, the node announces itself over mDNS and contacts what it hears on the
 * local network until the hour is over. Both routes end in the same handshake, which connects,
 * proves knowledge of a shared key and drops the connection if the proof fails.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <stdexcept>

#include <fmt/format.h>

#include "core/scope_exit.h"
#include "core/semaphore.h"
#include "p2p/impl/handshake.h"
#include "p2p/impl/node.h"
#include "p2p/mdns/mdns.h"

namespace p2p::impl {

// Lists the IPv4 addresses other machines might reach. An empty result is an error, so the caller
// never reports itself without an address.
std::vector<std::string> allIP4Addrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw core::ErrnoError("getifaddrs", "");
  std::vector<std::string> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // getifaddrs may return an interface without an address, so the null test has to come before
    // the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // In host byte order the top byte is the first number of the address, so this drops loopback
    // addresses on interfaces not flagged as such.
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  if (out.empty()) throw core::New("are you connected to the network?");
  return out;
}

// Logs core errors instead of passing them on, so one bad peer does not stop the search. Keys are
// obtained before dialling, because a connection without any could not be authenticated.
void enabledData::handshake(const PeerID& peer, const std::vector<std::string>& addrs) {
  // The service's list and mDNS can both name this node itself.
  if (peer == PeerHost->ID()) return;
  std::vector<vestapi::ECDSAKey> keys;
  try {
    keys = db->GetECDSAKeys(Ctx);
  } catch (const core::Error& e) {
    consumer.Warnf("cannot get ecdsa keys: {}", e.Message());
    return;
  }
  if (keys.empty()) {
    consumer.Warn("no ecdsa keys");
    return;
  }
  try {
    auto dial = core::WithTimeout(Ctx, core::kSecond * 10);
    PeerHost->Connect(dial.ctx, peer, addrs);
    dial.cancel();
  } catch (const core::Error& e) {
    consumer.Warnf("cannot making a connection: {}", e.Message());
    return;
  }
  try {
    withStream(Ctx, kHandshake, false, peer,
               [&](const core::Context&, const PeerID& p, bufpool::ReadWriter& rw, host::Stream& s) {
                 // Both ids and a value exported from the TLS session go into the handshake, which
                 // ties its proof to this pair of nodes and this connection.
                 InitiateHandshake(rw, {PeerHost->ID().String(), p.String(), s.TLSExporter()}, keys, *PeerStates);
               });
    consumer.Infof("regestered the peer {}", peer.String());
  } catch (const core::Error& e) {
    consumer.Warnf("handshake: {}", e.Message());
    PeerHost->ClosePeer(peer);
  }
}

// The answering side of the same exchange. Unlike handshake(), it lets errors reach its caller.
void enabledData::handshakeHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw,
                                   host::Stream& s) {
  std::vector<vestapi::ECDSAKey> keys = db->GetECDSAKeys(ctx);
  AnswerHandshake(rw, {PeerHost->ID().String(), peer.String(), s.TLSExporter()}, keys, *PeerStates);
}

void enabledData::useBootStrapper() {
  std::string id = PeerHost->ID().String();
  std::vector<std::string> addrs = allIP4Addrs();
  vestapi::PeerInfo me;
  me.PublicKey = id;
  for (const std::string& a : addrs) me.MultiAddrs.push_back(fmt::format("/ip4/{}/tcp/{}", a, config.Port));
  db->PostPeerInfo(Ctx, me);
  std::vector<vestapi::PeerInfo> peers = db->GetPeers(Ctx);
  // Throwing here is what makes findPeers turn to mDNS.
  if (peers.empty()) throw core::New("no peers");
  core::Semaphore window(5);
  core::WaitGroup wg;
  for (const vestapi::PeerInfo& p : peers) {
    // Blocks the loop once five handshakes are running. It does not watch Ctx and goes on when one
    // of them finishes.
    window.Acquire(core::Background());
    wg.Add(1);
    // `p` is copied, but `window` and `wg` are references to locals, which is why this function
    // must not return before wg.Wait().
    Go([this, p, &window, &wg] {
      // Set up first so that the early return below gives back its slot too. Done comes last:
      // after it the waiting function may return and destroy `window`.
      core::ScopeExit free([&window, &wg] {
        window.Release();
        wg.Done();
      });
      PeerID peer;
      try {
        peer = PeerID::Decode(p.PublicKey);
      } catch (const core::Error& e) {
        consumer.Warnf("cannot make a public key from {}: {}", p.PublicKey, e.Message());
        return;
      }
      std::vector<std::string> parsed;
      // A malformed address is skipped on its own; the peer is still tried if at least one other
      // parses.
      for (const std::string& a : p.MultiAddrs) {
        try {
          parsed.push_back(host::Multiaddr::Parse(a).String());
        } catch (const core::Error& e) {
          consumer.Warnf("cannot make address: {}", e.Message());
        }
      }
      if (!parsed.empty()) handshake(peer, parsed);
    });
  }
  wg.Wait();
}

namespace {

// One mDNS registration with its browser, for one round of discovery.
class Zeroconf {
 public:
  // Announces the node under its peer id, which is what handleEntry decodes on the other side, and
  // then starts browsing. The callback keeps `this`, so the object must not be moved.
  Zeroconf(enabledData* ed, uint16_t port) : ed_(ed) {
    mdns::ServiceEntry e;
    e.Instance = ed->PeerHost->ID().String();
    e.Service = "_vestoria._tcp";
    e.Domain = "local.";
    e.Port = port;
    e.Text = {"version=0.1.0"};
    server_ = mdns::Register(e);
    auto cc = core::WithCancel(ed->Ctx);
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    resolver();
  }
  ~Zeroconf() { Close(); }
  // May run twice, from findPeers and again from the destructor; the reset server pointer keeps
  // the shutdown from being repeated.
  void Close() {
    if (server_) server_->Shutdown();
    server_.reset();
    if (cancel_) cancel_();
  }

 private:
  void resolver() {
    // Found instances are handled one at a time on the browser's thread.
    try {
      mdns::Browse(ctx_, "_vestoria._tcp", ".local", [this](const mdns::ServiceEntry& e) { handleEntry(e); });
    } catch (const core::Error&) {
      // Browsing ends with the node; peers still come from the boot strapper.
    }
  }
  void handleEntry(const mdns::ServiceEntry& e) {
    // Drops entries that still arrive after Close has cancelled the context.
    if (ctx_.Err()) return;
    PeerID peer;
    try {
      peer = PeerID::Decode(e.Instance);
    } catch (const core::Error&) {
      return;
    }
    if (peer == ed_->PeerHost->ID()) return;
    std::vector<std::string> addrs;
    for (const std::string& a : e.AddrIPv4) addrs.push_back(fmt::format("/ip4/{}/tcp/{}", a, e.Port));
    for (const std::string& a : e.AddrIPv6) addrs.push_back(fmt::format("/ip6/{}/tcp/{}", a, e.Port));
    ed_->handshake(peer, addrs);
  }

  enabledData* ed_;
  std::unique_ptr<mdns::Server> server_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

}  // namespace

void enabledData::findPeers() {
  uint16_t port = 0;
  try {
    // std::stoi throws invalid_argument or out_of_range, and both derive from logic_error.
    port = uint16_t(std::stoi(config.Port));
  } catch (const std::logic_error&) {
    // No port or a bad one: 0, any free port.
  }
  for (;;) {
    // Created afresh in each round, so a round in which the service answers runs without mDNS.
    std::unique_ptr<Zeroconf> zc;
    try {
      useBootStrapper();
    } catch (const core::Error& e) {
      consumer.Warnf("boot strap failed: {:+}", e);
      try {
        zc = std::make_unique<Zeroconf>(this, port);
      } catch (const core::Error&) {
        // No way to find peers this hour; the boot strapper is tried again after it.
      }
    }
    // Returns false when Ctx ends during the wait. The mDNS round is closed first in either case,
    // and only then does the loop stop or start over.
    bool hour = Ctx.GetClock().Sleep(Ctx, core::kHour);
    if (zc) zc->Close();
    if (!hour) return;
  }
}

}  // namespace p2p::impl
