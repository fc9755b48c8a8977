// The running peer node: the host, the shard cache, the peer states, the
// protocols and the transfer switch. Private to p2p/impl.
//
// Thread safety: Node and enabledData are thread-safe; the tasks they
// start share ownership of the running part, so a forced stop frees
// nothing a task still uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bufpool/bufpool.h"
#include "core/context.h"
#include "core/wait_group.h"
#include "diskcache/diskcache.h"
#include "p2p/host/host.h"
#include "p2p/impl/dbserver.h"
#include "p2p/impl/impl.h"
#include "p2p/impl/messages.h"
#include "p2p/p2p.h"
#include "peerstates/peerstates.h"
#include "quarn/state/consumer.h"

namespace p2p::impl {

// "stream reset": what a requester sees when its stream was cut.
const core::Error& ErrStreamReset();

// Protocol ids.
inline constexpr const char* kHandshake = "/0.1.0/handshake";
inline constexpr const char* kShardState = "/0.1.0/shard-state";
inline constexpr const char* kShardTrans = "/0.1.0/shard-trans";
inline constexpr const char* kPing = "/0.1.0/ping";
inline constexpr const char* kBroadcastShard = "/0.1.0/boadcast-shard";
inline constexpr const char* kCopyGame = "/0.1.0/copy-game";
inline constexpr const char* kBuildState = "/0.1.0/build-state";

using PeerID = host::PeerID;

// The message as kind T; p2p::ErrUnexpectedMSG() for any other kind.
template <class T>
T Expect(const Message& m) {
  if (const T* v = std::get_if<T>(&m)) return *v;
  throw p2p::ErrUnexpectedMSG();
}
// An exchange or a handler: the stream's context, the peer, the buffered
// pair, and the stream itself for what the pair does not give (the TLS
// exporter, a reset).
using Exchange = std::function<void(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw,
                                    host::Stream& stream)>;

// Transfer slots: at most n holders; a take waits at most a given time.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  bool TakeFor(core::Duration d);
  void Give();
  int64_t Taken() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  int64_t taken_ = 0;
};

class Slot {
 public:
  explicit Slot(Slots& s) : s_(&s) {}
  ~Slot() {
    if (s_ != nullptr) s_->Give();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Slots* s_;
};

struct enabledData;

class Transfer {
 public:
  explicit Transfer(const core::Context& parent, core::Duration grace);
  void Close();
  bool IsShuttingDown() const;
  bool CanStart() const { return !IsShuttingDown(); }
  const core::Context& ctx() const { return ctx_; }
  core::WaitGroup& wg() { return wg_; }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::WaitGroup wg_;
  bool shuttingDown_ = false;
  mutable std::shared_mutex shuttingDownLock_;
  std::once_flag shutdown_;
  core::Duration grace_;
};

struct PeerBuild {
  int64_t BuildID = 0;
  host::PeerID PeerID;
  BuildState State = 0;
};
struct PeerBuildsSummary {
  std::vector<host::PeerID> Avail;
  bool Busy = false;
  bool Trans = false;
};
PeerBuildsSummary Summary(const std::vector<PeerBuild>& builds);

using ShardState = uint8_t;
inline constexpr ShardState kShardAbsent = 0, kShardAvailable = 1, kShardFetching = 2, kShardBusy = 3;
struct PeerShard {
  Hash32 ShardID{};
  host::PeerID PeerID;
  ShardState State = 0;
  int64_t CacheRemain = 0;
};
struct PeerShardsSummary {
  std::vector<host::PeerID> Avail;
  bool Busy = false;
  bool Trans = false;
  int Copies = 0;
};
PeerShardsSummary Summary(const std::vector<PeerShard>& shards);

struct PongOut {
  host::PeerID Peer;
  std::vector<std::string> Addrs;
  core::Duration Latency;
  int64_t CacheFree = 0;
  std::optional<core::Error> Err;
};

struct enabledData : std::enable_shared_from_this<enabledData>, shardstreamer::GetSharder {
  core::Context Ctx;
  core::CancelFunc CancelFunc;
  std::shared_ptr<host::Host> PeerHost;
  std::shared_ptr<diskcache::Cache> ShardCache;
  std::shared_ptr<peerstates::Store> PeerStates;
  core::WaitGroup RequestWG;
  core::Duration ConnTimeout;
  core::Duration GracePeriod;
  std::unique_ptr<Slots> Work;
  int64_t NWorkers = 0;
  int64_t Redundancy = 0;
  // The node's settings and services, shared with it.
  Config config;
  std::shared_ptr<DBServer> db;
  quarn::state::Consumer consumer;

  bool ShuttingDown = false;
  mutable std::shared_mutex ShuttingDownLock;
  std::once_flag Shutdown;
  std::shared_ptr<Transfer> transfer;
  std::mutex TransferLock;

  // Tasks started by the running part (discovery, pushes); joined by the
  // last owner.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu;
  std::vector<Task> tasks;
  void joinEndedTasks(std::chrono::steady_clock::time_point deadline);

  ~enabledData() override;

  bool IsShuttingDown() const;
  void Close();
  void EnableTransfers();
  void DisableTransfers();
  std::optional<core::Context> TransferContext();

  // Requesting side of one stream. Throws ErrNotEnabled, ErrPeerBlacklisted,
  // ErrPeerUnauth, "open stream: ...", ErrStreamReset, or the exchange's error.
  void withStream(const core::Context& ctx, const char* protocol, bool auth, const PeerID& peer, const Exchange& fn);
  // The stream handler for `handler`.
  host::StreamHandler receiver(Exchange handler);
  Exchange authMiddleware(Exchange handler);
  void Go(std::function<void()> fn);

  // Handshake and discovery.
  void handshake(const PeerID& peer, const std::vector<std::string>& addrs);
  void handshakeHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  void findPeers();
  void useBootStrapper();

  // Build protocols.
  std::vector<PeerBuild> PeersBuildStates(const core::Context& ctx, int64_t build_id);
  BuildState reqBuildState(const core::Context& ctx, const PeerID& peer, int64_t build_id);
  void buildStateHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  void reqBuildTrans(const core::Context& ctx, const quarn::state::Consumer& consumer, const PeerID& peer,
                     int64_t build_id, const std::string& dest);
  void buildTransHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  void CopyBuild(const core::Context& ctx, const quarn::state::Consumer& consumer, int64_t build_id,
                 const std::string& dest);
  // Runs `query` for every known peer but this node, in random order, at
  // most BroadcastWidth at a time; returns when all have ended.
  void broadcast(const std::function<void(const PeerID&)>& query);

  // Shard protocols.
  std::vector<PeerShard> PeersShardStates(const core::Context& ctx, const Hash32& id);
  void shardStateHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  void shardTransHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  void shardBroadcastHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw,
                             host::Stream& s);
  void pingHandler(const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s);
  std::unique_ptr<shardstreamer::ReadSeekCloser> reqShardTrans(const PeerID& peer, const Hash32& id,
                                                               int64_t* size);
  void shardBroadcast(const Hash32& id, int64_t size);
  std::vector<PongOut> pingPeers(const core::Context& ctx);

  // The node as a shard source.
  std::unique_ptr<shardstreamer::ReadSeekCloser> DownloadShard(const core::Context& ctx,
                                                               const shardstreamer::ShardInfo& shard) override;
  std::vector<shardstreamer::ShardInfo> GetFileShards(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                                      int64_t file_id) override;
  std::string GetFileURL(const core::Context& ctx, int64_t game_id, int64_t build_id, int64_t file_id) override;
};

// Starts a running part; throws "initialising the libp2p host: ..." or
// "intialising a shard cache: ...".
// `discover` false leaves discovery out (unit tests run handshakes by hand).
std::shared_ptr<enabledData> newEnabledData(const Config& config, std::shared_ptr<DBServer> db,
                                            const quarn::state::Consumer& consumer, bool discover = true);

// The usable IPv4 addresses; "are you connected to the network?" when none.
std::vector<std::string> allIP4Addrs();

// Reads the tar stream of a build copy into `dest` (trimmed), confined
// beneath it.
void writeTar(const core::Context& ctx, const quarn::state::Consumer& consumer, const std::string& dest,
              int64_t total_size, bufpool::ReadWriter& rw);

}  // namespace p2p::impl
