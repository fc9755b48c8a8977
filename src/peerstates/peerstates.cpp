/*
 * Keeps one verdict with a deadline per peer in a map, guarded by a reader-writer lock. Lookups
 * check the deadline themselves, so the hourly prune only frees memory and its timing never
 * changes an answer. A separate mutex guards the timer and the stopped flag.
 */
#include "peerstates/peerstates.h"

#include "p2p/p2p.h"

namespace peerstates {

Store::Store(const core::Context& ctx) : ctx_(ctx) {}

Store::~Store() {
  stop_.Stop();
  std::lock_guard g(timer_lock_);
  stopped_ = true;
  timer_.Stop();
}

std::shared_ptr<Store> Store::New(const core::Context& ctx) {
  std::shared_ptr<Store> s(new Store(ctx));
  std::weak_ptr<Store> weak = s;
  // Must come after the shared_ptr exists: in the constructor weak_from_this() would still be
  // empty and the pruner would never find the store.
  s->Arm();
  s->stop_ = core::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard g(self->timer_lock_);
      self->stopped_ = true;
      self->timer_.Stop();
    }
  });
  return s;
}

// The pruner: one timer at a time, re-armed after each hour's prune.
void Store::Arm() {
  std::lock_guard g(timer_lock_);
  // Checked under the mutex the stop paths take. If the stop comes first, nothing is armed; if
  // this comes first, the stop finds the new timer and cancels it.
  if (stopped_ || ctx_.Err()) return;
  // A strong pointer here would form a cycle through timer_ and keep the store alive.
  std::weak_ptr<Store> weak = weak_from_this();
  timer_ = ctx_.GetClock().AfterFunc(core::kHour, [weak] {
    if (auto self = weak.lock()) {
      self->Prune();
      self->Arm();
    }
  });
}

void Store::Auth(const std::string& peer) {
  core::Time now = ctx_.GetClock().Now();
  std::unique_lock g(lock_);
  auto it = states_.find(peer);
  // Lookup and write share one exclusive lock, so a concurrent Blacklist cannot slip in between
  // and be overwritten. An expired blacklisting does not block, even if not yet pruned.
  if (it != states_.end() && it->second.Blacklisted && !it->second.Expired(now)) throw p2p::ErrPeerBlacklisted();
  states_[peer] = PeerState{false, now.Add(authDur)};
}

void Store::Blacklist(const std::string& peer) {
  core::Time now = ctx_.GetClock().Now();
  std::unique_lock g(lock_);
  states_[peer] = PeerState{true, now.Add(blacklistDur)};
}

bool Store::IsAuthed(const std::string& peer) const {
  core::Time now = ctx_.GetClock().Now();
  std::shared_lock g(lock_);
  auto it = states_.find(peer);
  return it != states_.end() && !it->second.Blacklisted && !it->second.Expired(now);
}

bool Store::IsBlacklisted(const std::string& peer) const {
  core::Time now = ctx_.GetClock().Now();
  std::shared_lock g(lock_);
  auto it = states_.find(peer);
  return it != states_.end() && it->second.Blacklisted && !it->second.Expired(now);
}

void Store::ForceExpire(const std::string& peer) {
  std::unique_lock g(lock_);
  // Drops either kind of verdict, a blacklisting included; an unknown peer is a no-op.
  states_.erase(peer);
}

void Store::Prune() {
  core::Time now = ctx_.GetClock().Now();
  std::unique_lock g(lock_);
  std::erase_if(states_, [&](const auto& kv) { return kv.second.Expired(now); });
}

size_t Store::Size() const {
  std::shared_lock g(lock_);
  // Counts expired entries until a prune removes them.
  return states_.size();
}

}  // namespace peerstates
