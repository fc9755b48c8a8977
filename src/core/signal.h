// Signal: a one-shot event that is closed once and then stays closed, like
// a Go channel that is only ever closed. A Context's Done() is a Signal, and
// so is a Clock's After(); Select waits on signals beside channels:
//
//   std::optional<Job> job;
//   switch (Select(Recv(jobs, job), Recv(ctx.Done()))) { ... }
//
// Signal is a cheap shared handle: copies name the same event.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/time.h"
#include "core/waiter.h"

namespace core {

namespace detail {
struct SignalState;
class SignalCase;
}  // namespace detail

class Signal {
 public:
  // A new, open signal.
  Signal();

  // Closes the signal and wakes everything waiting on it. Returns true for
  // the call that closed it, false when it was closed already or this is a
  // wait-only view.
  bool Close() const;

  // The same signal, but Close() through the copy is refused: what a
  // context hands out as Done(), so only its cancel can close it.
  Signal WaitOnly() const;

  // True once closed.
  bool IsClosed() const;

  // Blocks until the signal is closed.
  void Wait() const;

  // Blocks until the signal is closed or `timeout` (real time) has passed.
  // Returns true when it is closed.
  bool WaitFor(Duration timeout) const;

  // A wait-only signal that is never closed (the Done of a context that
  // never ends).
  static Signal Never();

  bool operator==(const Signal& other) const noexcept { return state_ == other.state_; }

 private:
  friend class detail::SignalCase;
  Signal(std::shared_ptr<detail::SignalState> state, bool can_close)
      : state_(std::move(state)), can_close_(can_close) {}
  std::shared_ptr<detail::SignalState> state_;
  bool can_close_ = true;
};

namespace detail {

struct SignalState {
  struct Entry {
    Waiter* waiter;
    int index;
  };
  std::mutex mu;
  bool closed = false;
  bool never = false;  // Signal::Never(): cannot be closed
  std::vector<Entry> waiters;
};

// The select case "the signal is closed".
class SignalCase final : public SelectCase {
 public:
  explicit SignalCase(const Signal& signal) : state_(signal.state_) {}
  std::mutex& Mutex() const noexcept override { return state_->mu; }
  bool TryComplete() override { return state_->closed; }
  void Park(Waiter* waiter, int index) override {
    if (!state_->never) state_->waiters.push_back({waiter, index});
  }
  void Unpark(Waiter* waiter) noexcept override;

 private:
  std::shared_ptr<SignalState> state_;
};

}  // namespace detail

// Select case: ready once `signal` is closed.
inline detail::SignalCase Recv(const Signal& signal) { return detail::SignalCase(signal); }

}  // namespace core
