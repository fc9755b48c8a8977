/*
 * Decides whether a request is answered from the stored copy or runs its fetch task, and shares
 * one run among requests for the same target. A non-fresh call ends at the staleness test. A fresh
 * one takes a slot, enters the group under the target's key, and the leading caller runs the task
 * and marks the targets. Errors travel back as values in an Outcome, so each waiting caller can
 * decide whether to throw or try again.
 */
#include "endpoints/fetch/lazyfetch/lazyfetch.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "bolvind/request_context.h"
#include "core/clock.h"
#include "core/error.h"
#include "database/models/models.h"

namespace endpoints::fetch::lazyfetch {

namespace {

class targets final : public Targets {
 public:
  explicit targets(const models::FetchTarget& own) { list_.push_back(own); }
  void Add(const models::FetchTarget& target) override { list_.push_back(target); }
  const std::vector<models::FetchTarget>& List() const { return list_; }

 private:
  std::vector<models::FetchTarget> list_;
};

// What a shared fetch hands to every caller. The leader's cancellation is
// told apart so that a caller nobody cancelled can fetch again itself.
struct Outcome {
  std::optional<core::Error> err;
  bool leader_cancelled = false;
};

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and with none active it would terminate the process. The first matching handler decides the
// text, so the general ones stand last.
core::Error ErrorOfCurrent() {
  try {
    throw;
  } catch (const core::Error& e) {
    return e;
  } catch (const core::Panic& p) {
    return p.AsError();
  } catch (const std::exception& e) {
    return core::Errorf("panic: {}", e.what());
  } catch (...) {
    return core::New("panic: unknown exception");
  }
}

// Holds one fetch slot until the scope ends.
class Slot {
 public:
  // Without a semaphore there is no limit. If Acquire fails the constructor throws, so the
  // destructor does not run and no slot is released that was never taken.
  explicit Slot(bolvind::RequestContext& rc) : sema_(rc.FetchSema.get()) {
    if (!sema_) return;
    try {
      sema_->Acquire(rc.Ctx);
    } catch (const core::Error&) {
      throw core::New("context cancelled");
    }
  }
  ~Slot() {
    if (sema_) sema_->Release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  core::Semaphore* sema_;
};

Outcome RunTask(bolvind::RequestContext& rc, const models::FetchTarget& target, const Task& task) {
  Outcome out;
  try {
    targets collected(target);
    task(collected);
    // Read after the task, so freshness counts from the end of the fetch. A task that throws never
    // gets here, and none of its targets are marked.
    core::Time now = rc.Ctx.GetClock().Now();
    rc.WithConn([&](database::Conn& conn) { models::MarkAllFresh(conn, collected.List(), now); });
  } catch (...) {
    out.err = ErrorOfCurrent();
    out.leader_cancelled = rc.Ctx.Err().has_value();
  }
  return out;
}

}  // namespace

bool Run(bolvind::RequestContext& rc, const models::FetchTarget& target, bool fresh, const Task& task) {
  core::Clock& clock = rc.Ctx.GetClock();
  if (!fresh) {
    core::Time now = clock.Now();
    return rc.WithConnBool([&](database::Conn& conn) { return target.IsStale(conn, now); });
  }

  Slot slot(rc);
  rc.Consumer.Info("Fetching fresh data...");
  // Taken after the slot was acquired, so the logged wait leaves out the time spent queueing for
  // it.
  const auto start = clock.MonotonicNow();
  const std::string key = target.Key();

  bool shared = false;
  for (;;) {
    bool led = false;
    Outcome out;
    if (rc.Group) {
      auto r = rc.Group->Do(key, [&]() -> std::any {
        // Runs for the leading caller alone; a follower keeps led false and receives the leader's
        // Outcome without its own task being run.
        led = true;
        return RunTask(rc, target, task);
      });
      out = std::any_cast<Outcome>(r.value);
      // Stays true once any pass was shared, even if the retry then runs alone.
      shared = shared || r.shared;
    } else {
      led = true;
      out = RunTask(rc, target, task);
    }
    if (!out.err) break;
    // The leading request was cancelled, not this one: fetch again.
    if (!led && out.leader_cancelled && !rc.Ctx.Err()) continue;
    throw *out.err;
  }

  core::Duration waited(clock.MonotonicNow() - start);
  if (shared) {
    rc.Consumer.Infof("Waited {} for fetch (shared with another call)", waited.String());
  } else {
    rc.Consumer.Infof("Waited {} for fetch (non-shared)", waited.String());
  }
  return false;
}

}  // namespace endpoints::fetch::lazyfetch
