/*
 * Copies of a handle share one mutex-guarded state holding the closed flag and the parked waiters.
 * Waits run as a select with one case, and Close wakes the waiters it can claim.
 */
#include "core/signal.h"

#include <algorithm>
#include <array>

namespace core {

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

Signal Signal::Never() {
  static const Signal never = [] {
    auto state = std::make_shared<detail::SignalState>();
    // Park skips this state, so waits on the one shared instance never grow its list.
    state->never = true;
    return Signal(std::move(state), false);
  }();
  return never;
}

Signal Signal::WaitOnly() const { return Signal(state_, false); }

bool Signal::Close() const {
  if (!can_close_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  for (const auto& entry : state_->waiters) {
    // A waiter whose Claim fails is not woken.
    if (entry.waiter->Claim(entry.index)) entry.waiter->Wake();
  }
  state_->waiters.clear();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Signal::Wait() const {
  detail::SignalCase c(*this);
  detail::SelectCase* cases[] = {&c};
  detail::RunSelect(cases, false, std::nullopt);
}

bool Signal::WaitFor(Duration timeout) const {
  detail::SignalCase c(*this);
  detail::SelectCase* cases[] = {&c};
  // The signal is case 0, so any other result returns false.
  return detail::RunSelect(cases, false, detail::DeadlineAfter(timeout.Chrono())) == 0;
}

namespace detail {

void SignalCase::Unpark(Waiter* waiter) noexcept {
  auto& w = state_->waiters;
  // Drops all entries of this waiter, since one select may name the signal twice.
  w.erase(std::remove_if(w.begin(), w.end(), [waiter](const auto& e) { return e.waiter == waiter; }),
          w.end());
}

}  // namespace detail
}  // namespace core
