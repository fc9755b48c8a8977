#include "core/semaphore.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"

namespace core {

// The select case "n slots granted".
class SemaphoreCase final : public detail::SelectCase {
 public:
  SemaphoreCase(Semaphore& sem, int64_t n) : sem_(sem), n_(n) {}
  std::mutex& Mutex() const noexcept override { return sem_.mu_; }
  bool TryComplete() override {
    if (sem_.size_ - sem_.used_ < n_ || !sem_.waiters_.empty()) return false;
    sem_.used_ += n_;
    return true;
  }
  void Park(detail::Waiter* waiter, int index) override { sem_.waiters_.push_back({waiter, index, n_}); }
  void Unpark(detail::Waiter* waiter) noexcept override {
    auto& w = sem_.waiters_;
    auto it = std::find_if(w.begin(), w.end(), [waiter](const auto& e) { return e.waiter == waiter; });
    if (it == w.end()) return;
    const bool was_front = it == w.begin();
    w.erase(it);
    // A waiter that gives up at the head may have been holding back smaller
    // requests behind it that fit now.
    if (was_front) sem_.NotifyLocked();
  }

 private:
  Semaphore& sem_;
  const int64_t n_;
};

Semaphore::Semaphore(int64_t size) : size_(size) { assert(size >= 0); }

void Semaphore::Acquire(const Context& ctx, int64_t n) {
  assert(n >= 0);
  if (auto err = ctx.Err()) throw *err;
  auto done = Recv(ctx.Done());
  if (n > size_) {
    // Can never be granted; do not make others queue behind it.
    detail::SelectCase* cases[] = {&done};
    detail::RunSelect(cases, false, std::nullopt);
    throw *ctx.Err();
  }
  SemaphoreCase grant(*this, n);
  detail::SelectCase* cases[] = {&grant, &done};
  if (detail::RunSelect(cases, false, std::nullopt) == 1) throw *ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  assert(n >= 0);
  std::lock_guard lock(mu_);
  if (size_ - used_ < n || !waiters_.empty()) return false;
  used_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
  if (used_ < 0) {
    std::fputs("core::Semaphore: released more than held\n", stderr);
    std::abort();
  }
  NotifyLocked();
}

void Semaphore::NotifyLocked() {
  while (!waiters_.empty()) {
    Entry& e = waiters_.front();
    if (size_ - used_ < e.n) break;  // first come, first served
    if (e.waiter->Claim(e.index)) {
      used_ += e.n;
      e.waiter->Wake();
    }
    waiters_.pop_front();
  }
}

}  // namespace core
