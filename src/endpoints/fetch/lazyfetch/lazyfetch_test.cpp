/*
 * Exercises the staleness answer, marking, error conversion, sharing and slot waiting against a
 * real database in a temporary directory. A Daemon holds what requests have in common (pool,
 * semaphore, group and fake clock), and each Request wires those into its own cancellable context
 * and records its log. Time moves only when a test advances the clock, which makes expiry and the
 * logged waits exact. The overlap tests use real threads, held in step by promises.
 */
#include "endpoints/fetch/lazyfetch/lazyfetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bolvind/request_context.h"
#include "core/clock.h"
#include "database/models/models.h"
#include "database/pool.h"
#include "database/prepare.h"

namespace endpoints::fetch::lazyfetch {
namespace {

using namespace std::chrono_literals;

struct Daemon {
  std::unique_ptr<database::Pool> pool;
  // Fifty slots are far more than these tests use at once, so no fetch waits for one unless a test
  // swaps in a smaller semaphore.
  std::shared_ptr<core::Semaphore> sema = std::make_shared<core::Semaphore>(50);
  std::shared_ptr<bolvind::FetchGroup> group = std::make_shared<bolvind::FetchGroup>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();

  std::string dir;

  Daemon() {
    // A writable array, because mkdtemp replaces the X characters in place; dir then takes the
    // finished name.
    char tmpl[] = "/tmp/lazyfetch-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pool = database::Pool::Open(dir + "/db.sqlite");
    database::Conn conn = pool->Take();
    database::Prepare(conn);
  }
  ~Daemon() {
    // The pool goes first so that the database is closed before its files are deleted.
    pool.reset();
    std::filesystem::remove_all(dir);
  }
};

// One request's context, with its log lines kept.
struct Request {
  bolvind::RequestContext rc;
  core::CancelFunc cancel;
  std::mutex mu;
  std::vector<std::string> lines;

  // The context gets a raw pointer to the pool, and the log callback captures this, so the Daemon
  // must outlive the Request and the Request must stay where it was built.
  explicit Request(Daemon& d) {
    core::ContextAndCancel cc = core::WithCancel(core::WithClock(core::Background(), d.clock));
    rc.Ctx = cc.ctx;
    cancel = cc.cancel;
    rc.dbPool = d.pool.get();
    rc.FetchSema = d.sema;
    rc.Group = d.group;
    rc.Consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so the caller can read it while another thread is still
    // logging.
    std::lock_guard lock(mu);
    return lines;
  }
  bool Stale(const models::FetchTarget& t) {
    return rc.WithConnBool([&](database::Conn& c) { return t.IsStale(c, rc.Ctx.GetClock().Now()); });
  }
};

struct Params {
  bool fresh = false;
  bool IsFresh() const { return fresh; }
};
struct Result {
  bool Stale = false;
  void SetStale(bool s) { Stale = s; }
};

// Nothing has been marked in the new database, so the target counts as stale, and the task must
// not run to find that out.
TEST(LazyFetch, WithoutFreshOnlyReportsStale) {
  Daemon d;
  Request r(d);
  const auto target = models::FetchTargetForGame("1");
  int calls = 0;
  Result res;
  Do(r.rc, target, Params{false}, res, [&](Targets&) { ++calls; });
  EXPECT_TRUE(res.Stale);
  EXPECT_EQ(calls, 0);
}

TEST(LazyFetch, FreshMarksOwnAndCollectedTargetsAtTheClocksTime) {
  Daemon d;
  Request r(d);
  const auto game = models::FetchTargetForCollectionGames(3);
  const auto extra = models::FetchTargetForGame("8");
  Result res;
  Do(r.rc, game, Params{true}, res, [&](Targets& t) { t.Add(extra); });
  EXPECT_FALSE(res.Stale);
  EXPECT_FALSE(r.Stale(game));
  EXPECT_FALSE(r.Stale(extra));
  // One nanosecond past 30 minutes: the game's mark has just expired, while the collection's, good
  // for 2 hours, still holds.
  d.clock->Advance(core::kMinute * 30 + core::kNanosecond);
  EXPECT_TRUE(r.Stale(extra));  // 30 min
  EXPECT_FALSE(r.Stale(game));  // 2 h
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info: Fetching fresh data...");
  EXPECT_EQ(lines[1], "info: Waited 0s for fetch (non-shared)");  // the fake clock stood still
}

// Each case adds a second target before it throws, to show that collected targets are dropped
// together with the request's own when the task fails.
TEST(LazyFetch, FailedTaskMarksNothingAndNonErrorsBecomePanics) {
  Daemon d;
  struct Case {
    std::function<void()> fail;
    std::string message;
  } cases[] = {
      {[] { throw core::New("api says no"); }, "api says no"},
      {[] { throw core::Panic(std::string("boom")); }, "panic: boom"},
      {[] { throw std::runtime_error("odd"); }, "panic: odd"},
      {[] { throw 42; }, "panic: unknown exception"},
  };
  for (const Case& c : cases) {
    Request r(d);
    const auto target = models::FetchTargetForGame("5");
    Result res;
    try {
      Do(r.rc, target, Params{true}, res, [&](Targets& t) {
        t.Add(models::FetchTargetForGame("6"));
        c.fail();
      });
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_TRUE(r.Stale(target));
    EXPECT_TRUE(r.Stale(models::FetchTargetForGame("6")));
  }
}

// a's fetch of `target` (its task waits until `between` has run), and b's
// identical one started while a's runs. Returns how many tasks ran and the
// outcome of each fetch ("" for success, else the error's text).
struct Overlap {
  int calls = 0;
  std::string a_error, b_error;
};
Overlap RunOverlapping(Request& a, Request& b, const models::FetchTarget& target,
                       const std::function<void()>& between) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // With hold set the task signals that it runs and then blocks. Only one fetch may hold, since a
  // promise throws when its value is set twice.
  auto fetch = [&](Request& r, bool hold) {
    try {
      Result res;
      Do(r.rc, target, Params{true}, res, [&](Targets&) {
        ++calls;
        if (!hold) return;
        started.set_value();
        released.wait();
        // Checked after the release, so a cancellation made by `between` makes the leader's task
        // fail with its own context's error.
        if (r.rc.Ctx.Err()) throw *r.rc.Ctx.Err();
      });
      return std::string();
    } catch (const core::Error& e) {
      return e.Message();
    }
  };
  auto leader = std::async(std::launch::async, [&] { return fetch(a, true); });
  // Waits until a's task is running, so that a is sure to lead and b to come second.
  started.get_future().wait();
  auto follower = std::async(std::launch::async, [&] { return fetch(b, false); });
  // The follower waits inside the flight; give it time to join.
  std::this_thread::sleep_for(100ms);
  between();
  release.set_value();
  Overlap out;
  out.a_error = leader.get();
  out.b_error = follower.get();
  out.calls = calls.load();
  return out;
}

TEST(LazyFetch, IdenticalFetchesShareOneTaskAndBothLogShared) {
  Daemon d;
  Request a(d), b(d);
  Overlap o = RunOverlapping(a, b, models::FetchTargetForGame("9"), [] {});
  EXPECT_EQ(o.calls, 1);
  // Both texts are empty on success, so one comparison covers the two fetches.
  EXPECT_EQ(o.a_error + o.b_error, "");
  EXPECT_EQ(a.Lines().back(), "info: Waited 0s for fetch (shared with another call)");
  EXPECT_EQ(b.Lines().back(), "info: Waited 0s for fetch (shared with another call)");
}

// The shared run fails with a's cancellation. Since b did not lead and is not cancelled itself, it
// loops and runs its own task, giving two calls: one by a, one by b.
TEST(LazyFetch, FollowerFetchesAgainWhenOnlyTheLeaderWasCancelled) {
  Daemon d;
  Request a(d), b(d);
  const auto target = models::FetchTargetForGame("10");
  Overlap o = RunOverlapping(a, b, target, [&] { a.cancel(); });
  EXPECT_EQ(o.a_error, "context canceled");
  EXPECT_EQ(o.b_error, "");
  EXPECT_EQ(o.calls, 2);
  EXPECT_FALSE(b.Stale(target));
}

TEST(LazyFetch, CancelledWhileWaitingForASlot) {
  Daemon d;
  // With zero slots Acquire cannot succeed, and the context is cancelled beforehand, so the call
  // fails at once instead of hanging. The message is the one Slot throws, spelled with two l's,
  // unlike the context's own "context canceled".
  d.sema = std::make_shared<core::Semaphore>(0);
  Request r(d);
  r.cancel();
  Result res;
  int calls = 0;
  try {
    Do(r.rc, models::FetchTargetForGame("1"), Params{true}, res, [&](Targets&) { ++calls; });
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "context cancelled");
  }
  EXPECT_EQ(calls, 0);
}

TEST(LazyFetch, EnsureFreshCallsOnceOrTwiceNeverThrice) {
  for (int stale_answers : {0, 1, 2}) {
    std::vector<bool> asked;
    Result slot;
    EnsureFresh<Result>(&slot, [&](bool fresh) {
      asked.push_back(fresh);
      // The size already includes the current call: with stale_answers 1 the first call gives 1 <=
      // 1, stale, and the second 2 <= 1, not stale.
      return Result{int(asked.size()) <= stale_answers};
    });
    std::vector<bool> want = stale_answers == 0 ? std::vector<bool>{false} : std::vector<bool>{false, true};
    EXPECT_EQ(asked, want) << stale_answers;
    // After two stale answers the second is kept as it is, still flagged stale, and no third call
    // is made.
    EXPECT_EQ(slot.Stale, stale_answers == 2);
  }
}

}  // namespace
}  // namespace endpoints::fetch::lazyfetch
