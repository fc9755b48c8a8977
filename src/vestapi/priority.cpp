/*
 * Keeps one process-wide record of the thread that goes first and blocks other threads until it
 * lets go. Constructing a LimiterPriority stores the calling thread as owner; WaitForPriority lets
 * that thread through, or everyone when there is no owner, and parks the rest on a condition
 * variable. Release clears the owner and wakes them. The record is guarded by its own mutex.
 */
#include "vestapi/priority.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"

namespace vestapi {

namespace {

struct PriorityState {
  std::mutex mu;
  std::condition_variable released;
  std::optional<std::thread::id> owner;
  int waiters = 0;
};

PriorityState& State() {
  static PriorityState state;
  return state;
}

}  // namespace

LimiterPriority::LimiterPriority() {
  PriorityState& s = State();
  std::lock_guard lock(s.mu);
  // When this throws, the destructor of the failed object does not run, so the current holder
  // keeps its priority.
  if (s.owner) throw core::Panic(std::string("vestapi: a limiter priority is already held"));
  s.owner = std::this_thread::get_id();
}

LimiterPriority::~LimiterPriority() { Release(); }

void LimiterPriority::Release() {
  // Without this flag, the destructor running after an explicit Release could clear an owner that
  // a newer LimiterPriority has set since.
  if (!held_) return;
  held_ = false;
  PriorityState& s = State();
  {
    std::lock_guard lock(s.mu);
    s.owner.reset();
  }
  // Wakes everyone, since all waiters wait for the same change; each checks the owner again before
  // going on.
  s.released.notify_all();
}

namespace detail {

void WaitForPriority() {
  PriorityState& s = State();
  std::unique_lock lock(s.mu);
  auto may_go = [&] { return !s.owner || *s.owner == std::this_thread::get_id(); };
  if (may_go()) return;
  // Counts only threads that really block. The wait gives up the mutex, so PriorityWaiters can
  // read the count meanwhile.
  ++s.waiters;
  s.released.wait(lock, may_go);
  --s.waiters;
}

int PriorityWaiters() {
  PriorityState& s = State();
  std::lock_guard lock(s.mu);
  return s.waiters;
}

}  // namespace detail

}  // namespace vestapi
