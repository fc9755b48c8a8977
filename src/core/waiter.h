// The blocking machinery under Channel, Select, Signal, Semaphore and
// WaitGroup. Not for direct use outside core's concurrency kit.
//
// A blocked operation (one Receive, or a whole Select over several cases)
// owns one Waiter and parks an entry pointing at it in the queue of every
// object it waits on. Whoever can complete one of those cases (a sender, a
// Close, a Release) first Claim()s the waiter, so exactly one case wins even
// when several objects become ready at once, hands over the data while it
// holds the object's lock, then Wake()s the owner. Entries whose waiter is
// already claimed are stale and simply skipped.
//
// Lock order: object locks (taken together in address order by RunSelect),
// then a waiter's own lock. Nothing takes an object lock while holding a
// waiter's lock.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

namespace core::detail {

class Waiter {
 public:
  static constexpr int kNone = -1;
  static constexpr int kTimedOut = -2;

  // Marks case `index` as the one that completes this waiter. True for the
  // first claim only. Thread-safe.
  bool Claim(int index) noexcept {
    int expected = kNone;
    return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }

  // Wakes the owner. REQUIRES: the caller's Claim succeeded. Hand the data
  // of the case over first. The waiter may be gone once this returns.
  void Wake() noexcept {
    assert(fired_.load(std::memory_order_relaxed) != kNone);
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();  // under the lock: the owner cannot free us before this
  }

  // Owner: blocks until woken; returns the claimed case.
  int Wait() noexcept;

  // Owner: like Wait, but gives up at `deadline`, unless a case claimed the
  // waiter first. Returns the case or kTimedOut.
  int WaitUntil(std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  std::atomic<int> fired_{kNone};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// One case of a select: receive, send, signal, acquire, wait. Every method
// but Finish runs with Mutex() held.
class SelectCase {
 public:
  // The lock of the object this case works on.
  virtual std::mutex& Mutex() const noexcept = 0;
  // Completes the case now when it can (claiming and waking any partner it
  // completes with); false when it would block.
  virtual bool TryComplete() = 0;
  // Parks an entry for `waiter` (case number `index`) in the object's queue.
  virtual void Park(Waiter* waiter, int index) = 0;
  // Removes the entries of `waiter`; tolerates entries already taken.
  virtual void Unpark(Waiter* waiter) noexcept = 0;
  // After this case won, outside any lock: throws when the case failed
  // (a send on a closed channel).
  virtual void Finish() {}

 protected:
  ~SelectCase() = default;
};

// now + timeout on the steady clock, clamped so that it cannot overflow.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) noexcept;

// At most this many cases per select.
inline constexpr size_t kMaxSelectCases = 16;

// Waits until one case completes and returns its index. With `poll` set,
// returns Waiter::kNone at once when no case is ready; with a deadline,
// Waiter::kTimedOut when it passes first. Ready cases are tried in a fresh
// random order, so no case starves another. Exceptions of Finish propagate.
int RunSelect(std::span<SelectCase* const> cases, bool poll,
              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace core::detail
