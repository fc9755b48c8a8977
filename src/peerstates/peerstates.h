// Verdicts of the peer handshake: authenticated peers (24 h) and
// blacklisted ones (1 h), keyed by the peer id the secure channel proved.
// Times run on the clock of the context given to New, so tests move them
// with a FakeClock.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/time.h"

namespace peerstates {

inline constexpr core::Duration authDur = core::kHour * 24;
inline constexpr core::Duration blacklistDur = core::kHour;

struct PeerState {
  bool Blacklisted = false;
  core::Time Til;
  bool Expired(const core::Time& now) const { return Til.Before(now); }
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // An empty store whose pruner runs every hour until `ctx` ends.
  static std::shared_ptr<Store> New(const core::Context& ctx);
  ~Store();

  // Authenticates the peer for authDur from now (extending an earlier
  // authentication). Throws p2p::ErrPeerBlacklisted() and changes nothing
  // while the peer is blacklisted.
  void Auth(const std::string& peer);
  // Blacklists the peer for blacklistDur from now, replacing an
  // authentication.
  void Blacklist(const std::string& peer);
  bool IsAuthed(const std::string& peer) const;
  bool IsBlacklisted(const std::string& peer) const;
  void ForceExpire(const std::string& peer);
  // Removes every expired entry.
  void Prune();
  size_t Size() const;

 private:
  explicit Store(const core::Context& ctx);
  void Arm();

  mutable std::shared_mutex lock_;
  core::Context ctx_;
  std::map<std::string, PeerState> states_;
  std::mutex timer_lock_;
  core::Timer timer_;
  core::AfterFuncHandle stop_;
  bool stopped_ = false;
};

}  // namespace peerstates
