#include "core/waiter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

namespace core::detail {

int Waiter::Wait() noexcept {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return woken_; });
  return fired_.load(std::memory_order_acquire);
}

int Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline, [this] { return woken_; })) {
      return fired_.load(std::memory_order_acquire);
    }
  }
  if (Claim(kTimedOut)) return kTimedOut;
  // A case claimed us just as time ran out: it is handing over its data.
  return Wait();
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) noexcept {
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
  return std::chrono::steady_clock::now() + std::min(timeout, kMax);
}

namespace {

// Small, per-thread, good enough to shuffle a handful of cases.
uint32_t NextRandom() noexcept {
  thread_local uint64_t state =
      0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state) ^
      uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return uint32_t(state >> 32);
}

// Holds the distinct locks of a set of cases, taken in address order.
class LockAll {
 public:
  explicit LockAll(std::span<SelectCase* const> cases) {
    for (SelectCase* c : cases) locks_[count_++] = &c->Mutex();
    std::sort(locks_.begin(), locks_.begin() + count_);
    count_ = size_t(std::unique(locks_.begin(), locks_.begin() + count_) - locks_.begin());
    for (size_t i = 0; i < count_; ++i) locks_[i]->lock();
  }
  ~LockAll() { Unlock(); }
  void Unlock() noexcept {
    for (size_t i = count_; i > 0; --i) locks_[i - 1]->unlock();
    count_ = 0;
  }

 private:
  std::array<std::mutex*, kMaxSelectCases> locks_{};
  size_t count_ = 0;
};

void UnparkAll(std::span<SelectCase* const> cases, size_t parked, Waiter* waiter) noexcept {
  for (size_t i = 0; i < parked; ++i) {
    std::lock_guard lock(cases[i]->Mutex());
    cases[i]->Unpark(waiter);
  }
}

}  // namespace

int RunSelect(std::span<SelectCase* const> cases, bool poll,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  const size_t n = cases.size();
  assert(n > 0 && n <= kMaxSelectCases);

  std::array<int, kMaxSelectCases> order;
  for (size_t i = 0; i < n; ++i) order[i] = int(i);
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[NextRandom() % i]);

  Waiter waiter;
  size_t parked = 0;
  {
    // With every lock held nobody can complete a case behind our back, so
    // "none ready" followed by parking everywhere loses no wake-up.
    LockAll locks(cases);
    for (size_t k = 0; k < n; ++k) {
      int i = order[k];
      if (cases[i]->TryComplete()) {
        locks.Unlock();
        cases[i]->Finish();
        return i;
      }
    }
    if (poll) return Waiter::kNone;
    try {
      for (; parked < n; ++parked) cases[parked]->Park(&waiter, int(parked));
    } catch (...) {
      for (size_t i = 0; i < parked; ++i) cases[i]->Unpark(&waiter);
      throw;
    }
  }

  int fired = deadline ? waiter.WaitUntil(*deadline) : waiter.Wait();
  UnparkAll(cases, parked, &waiter);
  if (fired == Waiter::kTimedOut) return fired;
  cases[fired]->Finish();
  return fired;
}

}  // namespace core::detail
