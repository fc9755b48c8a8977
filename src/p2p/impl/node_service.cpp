/*
 * Offers the node as a service that can be switched on and off, translating the results of the
 * running part into the errors and types callers expect. Enable, Disable and the transfer switches
 * take enabledLock_ exclusively, while other calls share it just long enough to copy the owner. A
 * call already under way therefore keeps its running part alive even if Disable drops it
 * meanwhile.
 */
#include "core/io/file.h"
#include "p2p/impl/node.h"

namespace p2p::impl {

namespace {

// The Service view of the node: the running part is built by Enable and
// dropped by Disable; every operation fetches it under the lock and talks
// to peers without holding it.
class Node final : public p2p::Service {
 public:
  Node(std::shared_ptr<DBServer> db, const quarn::state::Consumer& consumer, const Config& config)
      : dbServer_(std::move(db)), consumer_(consumer), config_(defaultConfig(config)) {}
  ~Node() override { Disable(); }

  void CanCopyBuild(const core::Context& ctx, int64_t build_id) override {
    auto ed = Running();
    PeerBuildsSummary sum = Summary(ed->PeersBuildStates(ctx, build_id));
    // One available peer is enough, even if others are busy; busy is reported only when no peer is
    // available.
    if (!sum.Avail.empty()) return;
    if (sum.Busy || sum.Trans) throw p2p::ErrPresentBusy();
    throw p2p::ErrBuildNotFound();
  }

  void CopyBuild(const core::Context& ctx, const quarn::state::Consumer& consumer, int64_t build_id,
                 const std::string& dest) override {
    // Outside the try, so a disabled node reports ErrNotEnabled and not the busy error that other
    // failures become.
    auto ed = Running();
    try {
      ed->CopyBuild(ctx, consumer, build_id, dest);
    } catch (const core::Error& e) {
      if (e.SameAs(p2p::ErrBuildNotFound())) throw;
      throw p2p::ErrPresentBusy();
    }
  }

  p2p::CopyOrDownload CopyOrDownload(const core::Context&, int64_t) override { throw core::New("not implemented"); }

  void Disable() override {
    std::unique_lock g(enabledLock_);
    if (!enabled_) return;
    enabled_ = false;
    auto ed = std::move(enabledData_);
    // Closes with the lock still held, so Enable cannot start a new host before the old one has
    // given up its port. Other calls wait meanwhile.
    ed->Close();
  }

  void DisableTransfers() override {
    std::unique_lock g(enabledLock_);
    if (enabledData_) enabledData_->DisableTransfers();
  }

  void Enable() override {
    std::unique_lock g(enabledLock_);
    if (enabled_) return;
    // If this throws, neither field has changed: the node stays disabled and Enable can be tried
    // again.
    enabledData_ = newEnabledData(config_, dbServer_, consumer_);
    enabled_ = true;
  }

  void EnableTransfers() override {
    std::unique_lock g(enabledLock_);
    if (!enabledData_) throw p2p::ErrNotEnabled();
    enabledData_->EnableTransfers();
  }

  bool Enabled() override {
    std::shared_lock g(enabledLock_);
    return enabled_;
  }

  std::string MyID() override { return Running()->PeerHost->ID().String(); }

  std::unique_ptr<core::io::File> Open(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                       int64_t file_id) override {
    auto ed = Running();
    return shardstreamer::Open(ctx, *ed, game_id, build_id, file_id);
  }

  std::vector<PeerInfo> PingPeers(const core::Context& ctx) override {
    auto ed = Running();
    std::vector<PeerInfo> out;
    for (const PongOut& p : ed->pingPeers(ctx)) {
      // Peers whose ping failed are left out, so the result may be shorter than the list of peers
      // asked.
      if (p.Err) continue;
      out.push_back(PeerInfo{p.Peer.String(), p.Addrs, p.Latency.Nanoseconds()});
    }
    return out;
  }

  bool TransfersEnabled() override {
    std::shared_ptr<enabledData> ed;
    {
      std::shared_lock g(enabledLock_);
      // Only the pointer is copied under the lock, because TransferContext may block on
      // TransferLock. A disabled node gives false here, not an error.
      ed = enabledData_;
    }
    return ed && ed->TransferContext().has_value();
  }

 private:
  std::shared_ptr<enabledData> Running() {
    std::shared_lock g(enabledLock_);
    if (!enabledData_) throw p2p::ErrNotEnabled();
    return enabledData_;
  }

  std::shared_ptr<DBServer> dbServer_;
  quarn::state::Consumer consumer_;
  Config config_;
  // Changes together with enabledData_ under the exclusive lock: true exactly when the pointer is
  // set.
  bool enabled_ = false;
  std::shared_ptr<enabledData> enabledData_;
  std::shared_mutex enabledLock_;
};

}  // namespace

std::shared_ptr<p2p::Service> NewNodeWith(std::shared_ptr<DBServer> db, const quarn::state::Consumer& consumer,
                                          const Config& config) {
  return std::make_shared<Node>(std::move(db), consumer, config);
}

}  // namespace p2p::impl
