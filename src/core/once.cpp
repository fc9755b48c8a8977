#include "core/once.h"

namespace core {

bool Once::Begin() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !running_; });
  if (done_.load(std::memory_order_relaxed)) return false;
  running_ = true;
  return true;
}

void Once::End(bool completed) {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    if (completed) done_.store(true, std::memory_order_release);
  }
  // All waiters: they return when done, else one of them runs next.
  cv_.notify_all();
}

}  // namespace core
