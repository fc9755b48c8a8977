// The request limiter: a token bucket that the web API clients share, so
// that the whole process sends at most 8 API requests per second with
// bursts of 20.
//
// It behaves as a queue with room for `burst` tokens, empty at creation,
// filled by a refill task that sleeps one interval (1 / rate seconds), then
// puts one token in, waiting while the queue is full. So the first Wait of
// a fresh limiter returns after about one interval, and after a quiet spell
// of at least burst + 1 intervals, burst + 1 waits pass at once (the queued
// tokens and the one the refill task holds ready), later ones one per
// interval. The task is not a thread: TokenQueue works the same schedule
// out from the clock whenever someone waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/time.h"

namespace webrig::rate {

// Thread safety: Wait may be called from any number of threads at once;
// each token goes to exactly one caller.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Blocks until a token is available and takes it. Never fails.
  virtual void Wait() = 0;
};

// A limiter of `requests_per_second` tokens per second with room for
// `burst` queued tokens. The interval is 1 / rate seconds in nanoseconds,
// truncated (125 ms for 8).
// REQUIRES: requests_per_second >= 1, else throws core::Panic
// "RequestsPerSecond must be > 0"; burst >= 0.
std::shared_ptr<Limiter> NewLimiter(int64_t requests_per_second, int64_t burst);

// The refill schedule of a limiter, as a pure state machine over times
// that the caller supplies (tests drive it with made-up times).
// Thread safety: none; Limiter guards it with its lock.
class TokenQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // An empty queue whose refill task starts sleeping at `start`.
  TokenQueue(core::Duration interval, int64_t burst, TimePoint start);

  // Takes a token at `now` when one is available (queued, or held ready by
  // the refill task); false when the caller must wait. REQUIRES: `now`
  // never goes back between calls.
  bool TryTake(TimePoint now);

  // When the next token arrives, for a caller that TryTake turned down.
  TimePoint NextRefill() const { return next_refill_; }

  // Tokens available at `now` without taking any (queued plus held).
  int64_t Available(TimePoint now);

 private:
  void Advance(TimePoint now);

  std::chrono::nanoseconds interval_;
  int64_t burst_;
  int64_t queued_ = 0;
  bool held_ = false;  // the refill task has a token and waits for room
  TimePoint next_refill_;
  TimePoint last_take_ = TimePoint::min();  // the `now` of the last TryTake
};

}  // namespace webrig::rate
