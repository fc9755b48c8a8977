// The peer node as the rest of the daemon sees it, its ping record and the
// package's error values (compared by identity after unwrapping).
//
// Thread safety: a Service is used from many requests at once; every
// implementation is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "quarn/state/consumer.h"

namespace core::io {
class File;
}  // namespace core::io

namespace p2p {

// A peer as a ping sees it.
struct PeerInfo {
  std::string ID;                  // base58 (Bitcoin alphabet)
  std::vector<std::string> Addrs;  // multiaddresses, text form
  int64_t Latency = 0;             // nanoseconds
};

// Whether a build is copied from a peer or downloaded; the node answers 0.
using CopyOrDownload = uint8_t;

// Every refusal throws one of the errors below (possibly wrapped).
class Service {
 public:
  virtual ~Service() = default;
  virtual void CanCopyBuild(const core::Context& ctx, int64_t build_id) = 0;
  virtual void CopyBuild(const core::Context& ctx, const quarn::state::Consumer& consumer, int64_t build_id,
                         const std::string& dest) = 0;
  virtual p2p::CopyOrDownload CopyOrDownload(const core::Context& ctx, int64_t build_id) = 0;
  virtual void Disable() = 0;
  virtual void DisableTransfers() = 0;
  virtual void Enable() = 0;
  virtual void EnableTransfers() = 0;
  virtual bool Enabled() = 0;
  virtual std::string MyID() = 0;
  virtual std::unique_ptr<core::io::File> Open(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                               int64_t file_id) = 0;
  virtual std::vector<PeerInfo> PingPeers(const core::Context& ctx) = 0;
  virtual bool TransfersEnabled() = 0;
};

// The node that stands in when the daemon runs without a peer port and
// cache folder: nothing is enabled, every operation that would need the
// node throws ErrNotEnabled(), Disable and DisableTransfers succeed, and
// CopyOrDownload throws "not implemented".
std::shared_ptr<Service> NewNullNode();

const core::Error& ErrBuildNotFound();    // "the build is not present on this machine"
const core::Error& ErrNoClient();         // "no api client"
const core::Error& ErrNotEnabled();       // "p2p not enabled"
const core::Error& ErrPeerBlacklisted();  // "peer blacklisted"
const core::Error& ErrPeerUnauth();       // "peer is unauthorized"
const core::Error& ErrPresentBusy();      // "the data is present but node cannot transfer now"
const core::Error& ErrTooBusy();          // "node is too busy"
const core::Error& ErrUnexpectedMSG();    // "unexpected message type"
const core::Error& ErrUnknownMSGType();   // "unknown message type"

}  // namespace p2p
