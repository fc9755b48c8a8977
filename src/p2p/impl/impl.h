// Building the peer node from the daemon's flags.
//
// Thread safety: plain values and a factory; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/p2p.h"
#include "quarn/state/consumer.h"

namespace database {
class Pool;
}  // namespace database
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace p2p::impl {

// The node's settings; a zero field means its fall-back (defaultConfig,
// noted beside each field).
struct Config {
  std::string Port;          // "3987"
  std::string Directory;     // "./shard_cache"
  int64_t PeersLoWater = 0;  // 10 connections
  int64_t PeersHiWater = 0;  // 50 connections
  int64_t PeerGrace = 0;     // 90 s
  int64_t MDNSFreq = 0;      // 60
  int64_t ConnTimeout = 0;   // 600 s
  int64_t GracePeriod = 0;   // 3 s
  int64_t NWorkers = 0;      // 4
  int64_t Redundancy = 0;    // 1
  int64_t CacheLoWater = 0;  // 700 MiB
  int64_t CacheHiWater = 0;  // 900 MiB
  int64_t CacheHardLimit = 0;  // 1000 MiB
  int64_t BroadcastWidth = 0;  // 5
  int64_t BroadcastTimeout = 0;  // ConnTimeout / 4
};

// The node's data services over the command context and the pool.
struct RuruvudWrapper {
  ruruvud::Context* Ruruvud = nullptr;
  database::Pool* DBPool = nullptr;
};

// `config` with every zero field replaced by its default.
Config defaultConfig(Config config);

// The node for `config`; builds it without starting anything.
std::shared_ptr<p2p::Service> NewNode(const RuruvudWrapper& services, const quarn::state::Consumer& consumer,
                                      const Config& config);

class DBServer;
// The daemon's data services over the command context and the pool.
std::shared_ptr<DBServer> NewDBServer(const RuruvudWrapper& services);
// The node over any data services (the test driver brings its own).
std::shared_ptr<p2p::Service> NewNodeWith(std::shared_ptr<DBServer> db, const quarn::state::Consumer& consumer,
                                          const Config& config);

}  // namespace p2p::impl
