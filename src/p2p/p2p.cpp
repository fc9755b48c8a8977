#include "p2p/p2p.h"

#include "core/io/file.h"

namespace p2p {

const core::Error& ErrBuildNotFound() {
  static const core::Error e = core::Sentinel("the build is not present on this machine");
  return e;
}
const core::Error& ErrNoClient() {
  static const core::Error e = core::Sentinel("no api client");
  return e;
}
const core::Error& ErrNotEnabled() {
  static const core::Error e = core::Sentinel("p2p not enabled");
  return e;
}
const core::Error& ErrPeerBlacklisted() {
  static const core::Error e = core::Sentinel("peer blacklisted");
  return e;
}
const core::Error& ErrPeerUnauth() {
  static const core::Error e = core::Sentinel("peer is unauthorized");
  return e;
}
const core::Error& ErrPresentBusy() {
  static const core::Error e = core::Sentinel("the data is present but node cannot transfer now");
  return e;
}
const core::Error& ErrTooBusy() {
  static const core::Error e = core::Sentinel("node is too busy");
  return e;
}
const core::Error& ErrUnexpectedMSG() {
  static const core::Error e = core::Sentinel("unexpected message type");
  return e;
}
const core::Error& ErrUnknownMSGType() {
  static const core::Error e = core::Sentinel("unknown message type");
  return e;
}

namespace {

// Holds no state, so concurrent requests have nothing to share.
class NullNode final : public Service {
 public:
  void CanCopyBuild(const core::Context&, int64_t) override { throw ErrNotEnabled(); }
  void CopyBuild(const core::Context&, const quarn::state::Consumer&, int64_t, const std::string&) override {
    throw ErrNotEnabled();
  }
  // The return type is qualified because the method's own name hides the alias inside the class.
  // The error is a new one, not a sentinel, so callers cannot match it with ErrNotEnabled().
  p2p::CopyOrDownload CopyOrDownload(const core::Context&, int64_t) override {
    throw core::New("not implemented");
  }
  // Succeeds because the node is already in the state asked for; shutdown code can call it without
  // a special case.
  void Disable() override {}
  void DisableTransfers() override {}
  void Enable() override { throw ErrNotEnabled(); }
  void EnableTransfers() override { throw ErrNotEnabled(); }
  bool Enabled() override { return false; }
  std::string MyID() override { throw ErrNotEnabled(); }
  std::unique_ptr<core::io::File> Open(const core::Context&, int64_t, int64_t, int64_t) override {
    throw ErrNotEnabled();
  }
  std::vector<PeerInfo> PingPeers(const core::Context&) override { throw ErrNotEnabled(); }
  bool TransfersEnabled() override { return false; }
};

}  // namespace

std::shared_ptr<Service> NewNullNode() { return std::make_shared<NullNode>(); }

}  // namespace p2p
