/*
 * Implements the daemon's table of cancel functions and the services one request's context offers:
 * messages to the client, progress and database connections. A progress value goes from
 * Consumer.OnProgress, set by WireProgress, to the current tracker and on to Notify, which hands
 * it to an interceptor or to the connection. A tracker exists between
 * StartProgressWithInitialAndTotal and EndProgress, or until the context is destroyed. Trackers,
 * interceptors and cancel functions are copied or moved out under a lock and used after it is
 * released, so they may call back into the same object.
 */
#include "bolvind/request_context.h"

#include <fmt/core.h>

#include "bolvind/errors.h"
#include "bolvind/types_install.h"
#include "bolvind/types_log.h"
#include "bolvind/workers.h"
#include "core/random.h"
#include "database/models/queries.h"
#include "database/models/records.h"
#include "webrig/progress/tracker.h"

namespace bolvind {

using core::record::Value;

// --- CancelFuncs ---

void CancelFuncs::Add(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  Funcs[id] = std::move(cancel);
}

void CancelFuncs::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  Funcs.erase(id);
}

bool CancelFuncs::Call(const std::string& id) {
  // Taken out under the lock and run after it, since a cancel function that called Add or Remove
  // with mu_ held would deadlock. Because the entry is erased in the same locked step, two
  // concurrent calls for one id run the function once.
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = Funcs.find(id);
    if (it == Funcs.end()) return false;
    fn = std::move(it->second);
    Funcs.erase(it);
  }
  // An empty function is skipped, but its id was entered, so the result is still true.
  if (fn) fn();
  return true;
}

// --- the per-request consumer ---

quarn::state::Consumer NewStateConsumer(const std::shared_ptr<bolvind::Conn>& conn, const core::Context& ctx) {
  if (!conn) throw core::New("NewConsumer: missing Conn");
  quarn::state::Consumer c;
  // Captures copies: the consumer may outlive the caller's references, and the shared_ptr keeps
  // the connection object alive as long as the callback.
  c.OnMessage = [conn, ctx](std::string_view level, std::string_view message) {
    Value params = Value::FromRecord(LogNotification{std::string(level), std::string(message)});
    try {
      conn->Notify(ctx, "Log", params);
    } catch (const core::Error&) {
      // The client is gone or the stream failed: a log line is not worth
      // failing the request for.
    }
  };
  return c;
}

// --- RequestContext ---

RequestContext::~RequestContext() {
  // Only the request's own tasks, all over by now, set the tracker: most
  // requests have none, and need no lock to see it.
  if (!tracker) return;
  std::shared_ptr<webrig::progress::Tracker> t;
  {
    std::lock_guard lock(mu_);
    t = std::move(tracker);
  }
  // A tracker left running stops its refresher with the request.
  t->Finish();
}

Value RequestContext::Call(std::string_view method, const Value& params) { return Conn->Call(Ctx, method, params); }

void RequestContext::Notify(std::string_view method, const Value& params) {
  // A copy, because another task may replace or remove the entry once the lock is released.
  NotificationInterceptor interceptor;
  {
    std::lock_guard lock(mu_);
    if (auto it = notificationInterceptors.find(method); it != notificationInterceptors.end()) {
      interceptor = it->second;
    }
  }
  if (interceptor) {
    interceptor(method, params);
    return;
  }
  Conn->Notify(Ctx, method, params);
}

void RequestContext::InterceptNotification(std::string_view method, NotificationInterceptor interceptor) {
  std::lock_guard lock(mu_);
  // A later interceptor for the same method replaces the earlier one.
  notificationInterceptors[std::string(method)] = std::move(interceptor);
}

void RequestContext::StopInterceptingNotification(std::string_view method) {
  std::lock_guard lock(mu_);
  if (auto it = notificationInterceptors.find(method); it != notificationInterceptors.end()) {
    notificationInterceptors.erase(it);
  }
}

std::shared_ptr<vestapi::Client> RequestContext::RootClient() const { return Client("<keyless>"); }

ProfileAndClient RequestContext::ProfileClient(int64_t profile_id) {
  if (profile_id == 0) throw core::Panic(core::New("profileId must be non-zero"));
  std::shared_ptr<models::Profile> profile;
  // The connection goes back to the pool when the lambda's call ends, before the checks and before
  // the client is made.
  WithConn([&](database::Conn& conn) { profile = models::ProfileByID(conn, profile_id); });
  if (!profile) throw core::Panic(core::Errorf("Could not find profile {}", profile_id));
  if (profile->APIKey.empty()) throw core::Panic(core::Errorf("Profile {} lacks API key", profile_id));
  return ProfileAndClient{profile, Client(profile->APIKey)};
}

// --- progress ---

void RequestContext::StartProgressWithInitialAndTotal(double initial, int64_t total_bytes) {
  // Set only by the call that creates the tracker, so null after the block means one was already
  // there. Checking and creating under one lock keeps two tasks from both starting one.
  std::shared_ptr<webrig::progress::Tracker> t;
  {
    std::lock_guard lock(mu_);
    if (!tracker) {
      tracker = webrig::progress::NewTracker();
      t = tracker;
    }
  }
  if (!t) {
    Consumer.Warn("Asked to start progress but already tracking progress!");
    return;
  }
  t->SetSilent(true);
  t->SetProgress(initial);
  t->SetTotalBytes(total_bytes);
  t->Start();
}

void RequestContext::EndProgress() {
  std::shared_ptr<webrig::progress::Tracker> t;
  {
    std::lock_guard lock(mu_);
    // The move leaves the member null: a second EndProgress warns, and the destructor finds
    // nothing to finish.
    t = std::move(tracker);
  }
  if (!t) {
    Consumer.Warn("Asked to stop progress but wasn't tracking progress!");
    return;
  }
  t->Finish();
}

// The callbacks capture `this`, so the Consumer and its copies must not report progress after the
// context is gone.
void RequestContext::WireProgress() {
  // Returns a shared_ptr copy, which keeps the tracker alive for a callback while another task
  // ends progress.
  auto current = [this] {
    std::lock_guard lock(mu_);
    return tracker;
  };
  Consumer.OnProgress = [this, current](double alpha) {
    std::shared_ptr<webrig::progress::Tracker> t = current();
    if (!t) return;
    double bps = t->BPS();
    // A rate of practically zero is replaced by WorkBPS; the small threshold avoids comparing a
    // double with exactly 0.
    if (bps <= 0.000001) bps = t->WorkBPS();
    t->SetProgress(alpha);
    Value params = Value::FromRecord(ProgressNotification{alpha, t->ETA().Seconds(), bps});
    try {
      // Goes through this context's Notify and not straight to Conn, so that an interceptor for
      // "Progress" sees these too.
      Notify("Progress", params);
    } catch (const core::Error&) {
      // Progress is best effort, like the log.
    }
  };
  Consumer.OnPauseProgress = [current] {
    if (auto t = current()) t->Pause();
  };
  Consumer.OnResumeProgress = [current] {
    if (auto t = current()) t->Resume();
  };
  Consumer.OnProgressLabel = nullptr;
}

// --- database ---

database::Conn RequestContext::GetConn() {
  if (RunningInline()) {
    // On a socket thread: no waiting for a connection, no long statement.
    std::optional<database::Conn> conn = dbPool->TakeIdle(Ctx, kInlineSteps, &InlineOutOfSteps);
    // The next line dereferences `conn`, so BeforeWaiting must not return when there is none.
    if (!conn) BeforeWaiting();
    return std::move(*conn);
  }
  for (int n = 1; n <= ConnRetry.Tries; ++n) {
    if (std::optional<database::Conn> conn = dbPool->TryTake(Ctx, ConnRetry.TryTimeout)) return std::move(*conn);
    // With the default policy the first failure is followed by no pause, as RandomIntn(1) can only
    // be 0, and the fifth by at most 4 * 100 = 400 ms. Waiting on Ctx.Done() lets the end of the
    // context cut a pause short.
    int64_t units = core::RandomIntn(n);
    if (units > 0) Ctx.Done().WaitFor(ConnRetry.PauseUnit * units);
  }
  throw core::Panic(NewError(CodeDatabaseBusy));
}

void RequestContext::PutConn(database::Conn conn) { conn.Release(); }

// The local `conn` is given back on return and on throw alike, so `fn` must not keep a reference
// to it.
bool RequestContext::WithConnBool(const std::function<bool(database::Conn&)>& fn) {
  database::Conn conn = GetConn();
  return fn(conn);
}

std::string RequestContext::WithConnString(const std::function<std::string(database::Conn&)>& fn) {
  database::Conn conn = GetConn();
  return fn(conn);
}

}  // namespace bolvind
