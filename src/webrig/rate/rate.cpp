#include "webrig/rate/rate.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/error.h"

namespace webrig::rate {

TokenQueue::TokenQueue(core::Duration interval, int64_t burst, TimePoint start)
    : interval_(interval.Chrono()), burst_(burst), next_refill_(start + interval.Chrono()) {
  assert(burst >= 0);
  assert(interval_.count() > 0);
}

void TokenQueue::Advance(TimePoint now) {
  // Replay the refill task up to `now`: each wake-up puts a token in, or,
  // when the queue is full, holds it and stops until someone takes one.
  while (!held_ && next_refill_ <= now) {
    if (queued_ < burst_) {
      ++queued_;
      next_refill_ += interval_;
    } else {
      held_ = true;
    }
  }
}

bool TokenQueue::TryTake(TimePoint now) {
  assert(now >= last_take_);
  last_take_ = now;
  Advance(now);
  if (queued_ == 0 && !held_) return false;
  if (queued_ > 0) --queued_;
  if (held_) {
    // The held token takes the freed place (with no room at all it went
    // straight to the caller), and the task sleeps again from now.
    if (queued_ < burst_) ++queued_;
    held_ = false;
    next_refill_ = now + interval_;
  }
  return true;
}

int64_t TokenQueue::Available(TimePoint now) {
  Advance(now);
  return queued_ + (held_ ? 1 : 0);
}

namespace {

class TokenLimiter final : public Limiter {
 public:
  TokenLimiter(core::Duration interval, int64_t burst)
      : queue_(interval, burst, std::chrono::steady_clock::now()) {}

  void Wait() override {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (queue_.TryTake(now)) {
        // Another waiter may be able to take the next token sooner than
        // the deadline it is sleeping on.
        cv_.notify_one();
        return;
      }
      cv_.wait_until(lock, queue_.NextRefill());
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TokenQueue queue_;
};

}  // namespace

std::shared_ptr<Limiter> NewLimiter(int64_t requests_per_second, int64_t burst) {
  if (requests_per_second < 1) throw core::Panic(std::string("RequestsPerSecond must be > 0"));
  assert(burst >= 0);
  core::Duration interval(1000000000LL / requests_per_second);
  return std::make_shared<TokenLimiter>(interval, burst);
}

}  // namespace webrig::rate
