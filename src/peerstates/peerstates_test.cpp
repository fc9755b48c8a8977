/*
 * Drives the store with a fake clock to check how long verdicts last, how they replace each other
 * and when the pruner runs.
 */
#include "peerstates/peerstates.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "p2p/p2p.h"

namespace peerstates {
namespace {

// Member order matters: the context is built from the clock and the store from the context.
struct Fixture {
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::ContextAndCancel cc = core::WithCancel(core::WithClock(core::Background(), clock));
  std::shared_ptr<Store> store = Store::New(cc.ctx);
};

TEST(PeerStates, AuthAndBlacklistTimes) {
  Fixture f;
  EXPECT_FALSE(f.store->IsAuthed("A"));
  EXPECT_FALSE(f.store->IsBlacklisted("A"));
  f.store->Auth("A");
  EXPECT_TRUE(f.store->IsAuthed("A"));
  f.clock->Advance(core::kHour);
  f.store->Auth("A");  // a second handshake an hour later extends the time
  f.clock->Advance(core::kHour * 24);
  // The second Auth, at 1 h, moved the deadline to 25 h, which is now. An entry still counts at
  // its exact deadline, so one more second is needed to end it.
  EXPECT_TRUE(f.store->IsAuthed("A"));
  f.clock->Advance(core::kSecond);
  EXPECT_FALSE(f.store->IsAuthed("A"));

  f.store->Auth("B");
  f.store->Blacklist("B");  // replaces the authentication
  EXPECT_FALSE(f.store->IsAuthed("B"));
  EXPECT_TRUE(f.store->IsBlacklisted("B"));
  try {
    f.store->Auth("B");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, p2p::ErrPeerBlacklisted()));
    EXPECT_EQ(e.Message(), "peer blacklisted");
  }
  // The refused Auth must leave the blacklisting in place.
  EXPECT_TRUE(f.store->IsBlacklisted("B"));
  f.clock->Advance(core::kHour + core::kSecond);
  EXPECT_FALSE(f.store->IsBlacklisted("B"));
  f.store->Auth("B");
  EXPECT_TRUE(f.store->IsAuthed("B"));
  f.store->ForceExpire("B");
  EXPECT_FALSE(f.store->IsAuthed("B"));
}

TEST(PeerStates, HourlyPrunerStopsWithContext) {
  Fixture f;
  f.store->Auth("A");
  f.store->Blacklist("B");
  f.clock->Advance(core::kHour * 2);  // B expired and pruned on the hour
  EXPECT_EQ(f.store->Size(), 1u);
  // Goes to 25 h because a prune at exactly 24 h would still keep A, whose deadline is that
  // moment.
  f.clock->Advance(core::kHour * 23);
  EXPECT_EQ(f.store->Size(), 0u);
  f.cc.cancel();
  f.store->Blacklist("C");
  f.clock->Advance(core::kHour * 3);
  // C's hour is long over, but Size counts entries whether expired or not, so the 1 proves that no
  // prune ran.
  EXPECT_EQ(f.store->Size(), 1u);  // no pruner after the end
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace peerstates
