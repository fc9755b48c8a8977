#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "core/context.h"

namespace core {
namespace detail {

// Longer delays are clamped so that now + delay cannot overflow.
constexpr Duration kMaxDelay = kHour * 24 * 365 * 100;

Clock::MonoTime DueAt(Clock::MonoTime now, Duration delay) {
  return now + std::min(delay, kMaxDelay).Chrono();
}

struct TimerState {
  enum Status { kPending, kFired, kStopped };
  std::atomic<int> status{kPending};
  std::function<void()> fn;  // guarded by the queue's lock until fired
  std::pair<Clock::MonoTime, uint64_t> key;
  std::weak_ptr<TimerQueue> queue;
};

// Pending timers in due order, shared by the real and the fake clock.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(Clock::MonoTime due, std::function<void()> fn) {
    auto state = std::make_shared<TimerState>();
    state->fn = std::move(fn);
    state->queue = weak_from_this();
    std::lock_guard lock(mu_);
    state->key = {due, next_seq_++};
    timers_.emplace(state->key, state);
    ++generation_;
    cv_.notify_all();  // maybe a new earliest timer; maybe a WaitForSize
    return Timer(std::move(state));
  }

  void Remove(TimerState& state) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = timers_.find(state.key);
    if (it != timers_.end() && it->second.get() == &state) {
      dropped = std::move(state.fn);
      timers_.erase(it);
    }
  }

  // Takes the earliest timer due at or before `now`; its fn, or nothing.
  std::function<void()> PopDue(Clock::MonoTime now, Clock::MonoTime* due = nullptr) {
    std::lock_guard lock(mu_);
    return PopDueLocked(now, due);
  }

  // Real clock: waits for the next due timer and takes it. Returns nothing
  // on `stop`.
  std::function<void()> WaitAndPop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (auto fn = PopDueLocked(std::chrono::steady_clock::now(), nullptr)) return fn;
      // Sleep until the earliest timer is due or a timer is added.
      const uint64_t seen = generation_;
      auto added = [&] { return generation_ != seen; };
      if (timers_.empty()) {
        cv_.wait(lock, stop, added);
      } else {
        // A copy: a Stop() during the wait may erase the node it lives in.
        const Clock::MonoTime due = timers_.begin()->first.first;
        cv_.wait_until(lock, stop, due, added);
      }
    }
    return nullptr;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  bool WaitForSize(size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout.Chrono(), [&] { return timers_.size() >= count; });
  }

 private:
  std::function<void()> PopDueLocked(Clock::MonoTime now, Clock::MonoTime* due) {
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto node = timers_.extract(timers_.begin());
      TimerState& state = *node.mapped();
      int expected = TimerState::kPending;
      if (!state.status.compare_exchange_strong(expected, TimerState::kFired)) continue;
      if (due != nullptr) *due = node.key().first;
      return std::move(state.fn);
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::pair<Clock::MonoTime, uint64_t>, std::shared_ptr<TimerState>> timers_;
  uint64_t next_seq_ = 0;
  uint64_t generation_ = 0;  // counts Adds
};

}  // namespace detail

bool Timer::Stop() {
  if (!state_) return false;
  int expected = detail::TimerState::kPending;
  if (!state_->status.compare_exchange_strong(expected, detail::TimerState::kStopped)) return false;
  if (auto queue = state_->queue.lock()) queue->Remove(*state_);
  return true;
}

Signal Clock::After(Duration delay) {
  Signal signal;
  if (delay <= Duration()) {
    signal.Close();
  } else {
    AfterFunc(delay, [signal] { signal.Close(); });
  }
  return signal;
}

bool Clock::Sleep(const Context& ctx, Duration delay) {
  if (ctx.Err()) return false;
  if (delay <= Duration()) return true;
  Signal elapsed;
  Timer timer = AfterFunc(delay, [elapsed] { elapsed.Close(); });
  auto slept = Recv(elapsed);
  auto done = Recv(ctx.Done());
  detail::SelectCase* cases[] = {&slept, &done};
  int fired = detail::RunSelect(cases, false, std::nullopt);
  timer.Stop();
  return fired == 0;
}

namespace {

class RealClock final : public Clock {
 public:
  RealClock() : timers_(std::make_shared<detail::TimerQueue>()) {
    thread_ = std::jthread([queue = timers_](std::stop_token stop) {
      while (auto fn = queue->WaitAndPop(stop)) fn();
    });
  }

  Time Now() const override { return Time::Now(); }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(Duration delay, std::function<void()> fn) override {
    return timers_->Add(detail::DueAt(MonotonicNow(), delay), std::move(fn));
  }

  // A plain timed wait: no trip through the timer thread.
  bool Sleep(const Context& ctx, Duration delay) override {
    if (ctx.Err()) return false;
    if (delay <= Duration()) return true;
    auto done = Recv(ctx.Done());
    detail::SelectCase* cases[] = {&done};
    return detail::RunSelect(cases, false, detail::DueAt(MonotonicNow(), delay)) ==
           detail::Waiter::kTimedOut;
  }

 private:
  std::shared_ptr<detail::TimerQueue> timers_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Leaked on purpose: no static destructor joins the timer thread while
  // other threads may still use the clock during exit.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

FakeClock::FakeClock(Time start) : start_(start), timers_(std::make_shared<detail::TimerQueue>()) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_.Add(elapsed_);
}

Clock::MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard lock(mu_);
  return MonoTime() + elapsed_.Chrono();
}

Timer FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  return timers_->Add(detail::DueAt(MonotonicNow(), delay), std::move(fn));
}

void FakeClock::Advance(Duration delta) {
  const MonoTime target = MonotonicNow() + delta.Chrono();
  for (;;) {
    MonoTime due;
    std::function<void()> fn = timers_->PopDue(target, &due);
    if (!fn) break;
    {
      std::lock_guard lock(mu_);
      if (MonoTime() + elapsed_.Chrono() < due) elapsed_ = Duration(due - MonoTime());
    }
    fn();
  }
  std::lock_guard lock(mu_);
  elapsed_ = Duration(target - MonoTime());
}

size_t FakeClock::PendingTimers() const { return timers_->Size(); }

bool FakeClock::WaitForTimers(size_t count, Duration timeout) const {
  return timers_->WaitForSize(count, timeout);
}

}  // namespace core
