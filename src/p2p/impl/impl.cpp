/*
 * Fills the gaps in a node's settings with defaults and builds a node over the daemon's own data
 * services by passing them to NewNodeWith.
 */
#include "p2p/impl/impl.h"

namespace p2p::impl {

namespace {

// A zero or empty field counts as unset, so neither can be chosen on purpose. Integer calls name
// int64_t because a plain literal is an int and T would not deduce.
template <class T>
void Fallback(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

Config defaultConfig(Config c) {
  Fallback(c.Port, std::string("3987"));
  Fallback(c.Directory, std::string("./shard_cache"));
  Fallback<int64_t>(c.PeersLoWater, 10);
  Fallback<int64_t>(c.PeersHiWater, 50);
  Fallback<int64_t>(c.PeerGrace, 90);
  Fallback<int64_t>(c.MDNSFreq, 60);
  Fallback<int64_t>(c.ConnTimeout, 600);
  Fallback<int64_t>(c.GracePeriod, 3);
  Fallback<int64_t>(c.NWorkers, 4);
  Fallback<int64_t>(c.Redundancy, 1);
  Fallback<int64_t>(c.CacheLoWater, int64_t{700} << 20);
  Fallback<int64_t>(c.CacheHiWater, int64_t{900} << 20);
  Fallback<int64_t>(c.CacheHardLimit, int64_t{1000} << 20);
  Fallback<int64_t>(c.BroadcastWidth, 5);
  // Must follow the ConnTimeout line: with both unset this gives 600 / 4 = 150, and not 0.
  Fallback<int64_t>(c.BroadcastTimeout, c.ConnTimeout / 4);
  return c;
}

std::shared_ptr<p2p::Service> NewNode(const RuruvudWrapper& services, const quarn::state::Consumer& consumer,
                                      const Config& config) {
  return NewNodeWith(NewDBServer(services), consumer, config);
}

}  // namespace p2p::impl
