// Clock: the seam through which code reads the time and waits, so that tests
// can move time by hand. Contexts carry a clock (Context::GetClock(); the
// real one unless WithClock says otherwise) and their deadlines run on it.
//
// Thread safety: every Clock and Timer operation may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/signal.h"
#include "core/time.h"

namespace core {

class Context;

namespace detail {
struct TimerState;
class TimerQueue;
}  // namespace detail

// A call that a clock will make once at a set time, unless stopped first.
class Timer {
 public:
  // No timer: Stop() returns false.
  Timer() = default;

  // Cancels the call. True when it was still pending (it will never run);
  // false when it has already been made (it may still be running) or was
  // stopped before.
  bool Stop();

 private:
  friend class detail::TimerQueue;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TimerState> state_;
};

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall-clock time (UTC).
  virtual Time Now() const = 0;
  // A monotonic reading: only differences between readings mean anything.
  virtual MonoTime MonotonicNow() const = 0;

  // Calls `fn` once when `delay` has passed (at the clock's next chance when
  // delay <= 0). `fn` runs on a thread of the clock (the real clock's timer
  // thread; the thread calling FakeClock::Advance), so it must be quick,
  // must not throw and must not wait for the code that made the timer.
  virtual Timer AfterFunc(Duration delay, std::function<void()> fn) = 0;

  // A signal that closes when `delay` has passed (at once when delay <= 0).
  // The clock holds its timer until then.
  Signal After(Duration delay);

  // Waits for `delay` or until `ctx` ends, whichever comes first. True when
  // the whole delay passed; false when ctx ended first (also when it had
  // ended before the call).
  [[nodiscard]] virtual bool Sleep(const Context& ctx, Duration delay);
};

// The process's real clock: system wall time, steady monotonic time, and one
// timer thread. Never destroyed.
std::shared_ptr<Clock> SystemClock();

// A clock for tests. Time stands still until Advance moves it; timers fall
// due as it passes them.
class FakeClock final : public Clock {
 public:
  // Starts at `start` (wall) and at an arbitrary monotonic reading.
  explicit FakeClock(Time start = Time::FromUnix(1700000000));
  ~FakeClock() override;

  Time Now() const override;
  MonoTime MonotonicNow() const override;
  Timer AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves time forward by `delta` (>= 0). Runs, on this thread and in order
  // of their due times, every timer that falls due, with the clock reading
  // each one's due time while it runs; timers they make that fall due
  // within `delta` run too. Then the clock reads start + all advances.
  // Call from one thread at a time.
  void Advance(Duration delta);

  // Timers made and neither run nor stopped (sleepers, deadlines, After).
  size_t PendingTimers() const;

  // Blocks until at least `count` timers are pending, so that a test knows
  // a worker is asleep before it advances time. False when `timeout` (real
  // time) passes first.
  bool WaitForTimers(size_t count, Duration timeout = kSecond * 10) const;

 private:
  mutable std::mutex mu_;   // guards elapsed_
  Time start_;
  Duration elapsed_;
  std::shared_ptr<detail::TimerQueue> timers_;
};

}  // namespace core
