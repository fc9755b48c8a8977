// Lazy fetching of one catalogue object: answer from the database, and call
// the web API only when the request says "fresh".
//
//   lazyfetch::Do(rc, models::FetchTargetForGame(id), params, result,
//                 [&](lazyfetch::Targets& targets) { ... fetch and save ... });
//
// With fresh set, Do takes one of the daemon's fetch slots, merges the task
// with an identical running fetch (same target key), and on success marks
// the request's target and every collected target as fetched, at the time
// of the request's clock. Without fresh it makes no call and only sets the
// result's stale flag when the stored copy has expired.
//
// Thread safety: Do may run on any number of request threads at once.
#pragma once

#include <functional>
#include <vector>

#include "database/models/queries.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::fetch::lazyfetch {

// Collects the further objects a fetch refreshed.
class Targets {
 public:
  virtual ~Targets() = default;
  // Appends one target (no de-duplication).
  virtual void Add(const models::FetchTarget& target) = 0;
};

// The fetch work of one request: calls the web API, writes the database,
// adds what else it refreshed. Fails by throwing.
using Task = std::function<void(Targets& targets)>;

// The core of Do: true when `fresh` is false and the target is stale.
// Throws "context cancelled" when the request ends while waiting for a
// fetch slot, the task's error (a value that is no error becomes
// "panic: <value>"), or the database error of the staleness test.
bool Run(bolvind::RequestContext& rc, const models::FetchTarget& target, bool fresh, const Task& task);

// P must have IsFresh(), R SetStale(bool) (the call does not compile otherwise).
template <class P, class R>
void Do(bolvind::RequestContext& rc, const models::FetchTarget& target, const P& params, R& response,
        const Task& task) {
  if (Run(rc, target, params.IsFresh(), task)) response.SetStale(true);
}

// Calls fn(false); when that result is stale, calls fn(true) once more.
// *slot holds the last result. Errors of fn pass through.
// R must have a member Stale that converts to bool (the call does not compile
// otherwise).
template <class R>
void EnsureFresh(R* slot, const std::function<R(bool fresh)>& fn) {
  R r = fn(false);
  if (r.Stale) r = fn(true);
  *slot = std::move(r);
}

}  // namespace endpoints::fetch::lazyfetch
